// Waiting in tests for a condition that another thread brings about: polls
// the condition until it holds or a generous bound passes, so a loaded CI
// machine keeps its margin and a passing test waits no longer than it must.
#pragma once

#include <chrono>
#include <thread>

namespace vi::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vi::testing
