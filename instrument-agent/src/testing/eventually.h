// Waiting in tests for a condition that another thread or process brings
// about: polls the condition until it holds or a generous bound passes, so a
// loaded CI machine keeps its margin and a passing test waits no longer than
// it must. The one way tests wait; a condition that costs much to check (a
// request to a server, a database read) passes a longer `poll`.
#pragma once

#include <chrono>
#include <thread>

namespace vi::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vi::testing
