#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace vi::platform {
namespace {

TEST(SystemServiceManager, AServiceThatIsNotInstalledCannotBeOpened) {
  auto manager = system_service_manager();
  auto state = manager->query_state("vestrana-instrument-test-not-installed");
  ASSERT_FALSE(state) << *state;
  if (host_is_windows()) {
    // OpenSCManagerW succeeded, OpenServiceW failed.
    const auto* not_opened = state.error().find<ServiceNotOpened>();
    ASSERT_NE(not_opened, nullptr) << state.error().chain();
    EXPECT_EQ(not_opened->os_code, 1060);  // ERROR_SERVICE_DOES_NOT_EXIST
    EXPECT_EQ(state.error().chain(), "IO error in winapi call");
  }
  // On Linux the answer depends on whether systemd runs here: a missing unit
  // when it does, systemctl's failure when it does not; an error either way.
}

}  // namespace
}  // namespace vi::platform
