/*
 * Checks service_state_text against a fake manager: every state from 1 to 7 is named, numbers
 * outside that range are rejected, and the two kinds of open failure are told apart.
 */
#include "service/service_state.h"

#include <gtest/gtest.h>

#include "platform/os_words.h"
#include "testing/fake_service_manager.h"

namespace vi {
namespace {

TEST(ServiceStateText, NamesEachStateOfTheManager) {
  const char* names[] = {"Stopped",         "StartPending", "StopPending", "Running",
                         "ContinuePending", "PausePending", "Paused"};
  testing::FakeServiceManager manager;
  for (std::uint32_t state = 1; state <= 7; ++state) {
    manager.state = state;
    auto text = service_state_text(manager);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, names[state - 1]);
  }
  // Each query opened the service by its installed name, once for each state.
  EXPECT_EQ(manager.queried, std::vector<std::string>(7, "vestrana-instrument"));
  // Zero, one past the last state and the largest value all fail the range check.
  for (std::uint32_t state : {0u, 8u, 0xFFFFFFFFu}) {
    manager.state = state;
    auto text = service_state_text(manager);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain(), "invalid service status value");
  }
}

TEST(ServiceStateText, AServiceThatCannotBeOpenedIsNotInstalled) {
  testing::FakeServiceManager manager;
  auto text = service_state_text(manager);
  ASSERT_FALSE(text);
  // With no state set, the test expects the open to fail as not opened, which gives the
  // not-installed text.
  EXPECT_EQ(text.error().chain(), platform::service_not_installed_text(platform::host_words(), "vestrana-instrument") +
                                      ": IO error in winapi call");

  // Other failures of the manager pass unchanged, with their causes.
  manager.state = std::unexpected(Error::os(5, "Access is denied.").context("IO error in winapi call"));
  text = service_state_text(manager);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), "IO error in winapi call: Access is denied. (os error 5)");
}

}  // namespace
}  // namespace vi
