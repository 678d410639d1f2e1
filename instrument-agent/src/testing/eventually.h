// Waiting in tests for a condition that another thread or process brings
// about: polls the condition until it holds or a generous bound passes, so a
// loaded CI machine keeps its margin and a passing test waits no longer than
// it must. The one way tests wait; a condition that costs much to check (a
// request to a server, a database read) passes a longer `poll`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vi::testing {

namespace detail {

// What the running test has recorded so far (its failures); 0 outside a test,
// as in a helper process.
inline int recorded_results() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? 0 : test->result()->total_part_count();
}

}  // namespace detail

// False when the bound passed, and at once when checking the condition
// failed the test (a helper that could not read what it was asked for):
// looking again would only repeat that failure.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const int recorded = detail::recorded_results();
  while (!pred()) {
    if (detail::recorded_results() != recorded) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vi::testing
