#include "platform/console_stop.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vi::platform {
namespace {

// Delivery of a real Ctrl+C is tested in a child process (posix/); on Windows
// a Ctrl+C reaches every process of the console, the test runner's too, and
// Wine's GenerateConsoleCtrlEvent fails under ctest.
TEST(ConsoleStop, OneListenerAtATimeAndNothingCalledWithoutARequest) {
  std::atomic<int> calls{0};
  auto first = listen_console_stop([&] { ++calls; });
  ASSERT_TRUE(first) << first.error().chain();
  auto second = listen_console_stop([&] { ++calls; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "a console stop listener exists already");
  first->reset();
  auto again = listen_console_stop([&] { ++calls; });
  ASSERT_TRUE(again) << again.error().chain();
  again->reset();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vi::platform
