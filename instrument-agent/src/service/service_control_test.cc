#include "service/service_control.h"

#include <gtest/gtest.h>

#include "platform/os_words.h"
#include "service/service_state.h"
#include "testing/fake_service_manager.h"

namespace vi {
namespace {

using Calls = std::vector<std::string>;
constexpr std::uint32_t kStopped = 1, kRunning = 4;
const std::string kNotInstalled =
    platform::service_not_installed_text(platform::host_words(), "vestrana-instrument") + ": IO error in winapi call";

TEST(ServiceControl, StartOpensWithStartRightsAndStarts) {
  testing::FakeServiceManager manager;
  manager.state = kStopped;
  ASSERT_TRUE(start_service(manager));
  EXPECT_EQ(manager.calls(), (Calls{"open 16", "start", "close"}));
  EXPECT_EQ(manager.queried, Calls{"vestrana-instrument"});

  manager.failures["start"] =
      Error::os(1056, "An instance of the service is already running.").context("IO error in winapi call");
  auto refused = start_service(manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "IO error in winapi call: An instance of the service is already running. (os error 1056)");
}

TEST(ServiceControl, StopSendsTheControlOnlyToAServiceThatIsNotStopped) {
  testing::FakeServiceManager manager;
  manager.state = kStopped;
  ASSERT_TRUE(stop_service(manager));
  EXPECT_EQ(manager.calls(), (Calls{"open 36", "query", "close"}));

  testing::FakeServiceManager running;
  running.state = kRunning;
  ASSERT_TRUE(stop_service(running));
  EXPECT_EQ(running.calls(), (Calls{"open 36", "query", "stop", "close"}));

  // A service that cannot take the control now: the manager's error.
  running.failures["stop"] = Error("IO error in winapi call");
  auto refused = stop_service(running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "IO error in winapi call");
}

TEST(ServiceControl, UninstallStopsWithoutCaringAndRemoves) {
  testing::FakeServiceManager stopped;
  stopped.state = kStopped;
  ASSERT_TRUE(uninstall_service(stopped));
  EXPECT_EQ(stopped.calls(), (Calls{"open 65573", "query", "remove", "close"}));

  testing::FakeServiceManager running;
  running.state = kRunning;
  running.failures["stop"] = Error("IO error in winapi call");  // dropped
  ASSERT_TRUE(uninstall_service(running));
  EXPECT_EQ(running.calls(), (Calls{"open 65573", "query", "stop", "remove", "close"}));

  running.failures["remove"] = Error("IO error in winapi call");
  ASSERT_FALSE(uninstall_service(running));

  // A state that cannot be read ends it before anything is sent.
  testing::FakeServiceManager odd;
  odd.state = 9u;
  auto invalid = uninstall_service(odd);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().chain(), "invalid service status value");
  EXPECT_EQ(odd.calls(), (Calls{"open 65573", "query", "close"}));
}

TEST(ServiceControl, EveryOperationOnAMissingServiceSaysItIsNotInstalled) {
  testing::FakeServiceManager manager;  // no service
  for (auto op : {start_service, stop_service}) {
    auto r = op(manager);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), kNotInstalled);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  auto removed = uninstall_service(manager);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), kNotInstalled);
  EXPECT_EQ(removed.error().cause(), nullptr);
  auto text = service_state_text(manager);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), kNotInstalled);
  EXPECT_EQ(manager.calls(), (Calls{"open 16", "open 36", "open 65573", "open 4"}));
}

}  // namespace
}  // namespace vi
