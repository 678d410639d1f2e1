/*
 * Checks unit_state_from_show on fixed `systemctl show` output. Each ActiveState maps to its
 * ServiceState number, whatever the key order and with or without a final newline. A LoadState of
 * not-found is the one ServiceNotOpened. Output with no usable ActiveState is a plain error.
 */
#include "platform/posix/systemd.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/service_manager.h"

namespace vi::platform {
namespace {

TEST(UnitStateFromShow, MapsActiveStatesToServiceStates) {
  struct Case {
    const char* output;
    std::uint32_t state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", 4},       {"ActiveState=reloading\nLoadState=loaded\n", 4},
      {"LoadState=loaded\nActiveState=refreshing\n", 4},   {"LoadState=loaded\nActiveState=activating\n", 2},
      {"LoadState=loaded\nActiveState=deactivating\n", 3}, {"LoadState=loaded\nActiveState=inactive\n", 1},
      {"LoadState=loaded\nActiveState=failed", 1},         {"LoadState=masked\nActiveState=inactive\n", 1},
      {"LoadState=loaded\nActiveState=maintenance\n", 0},  {"LoadState=loaded\nActiveState=\n", 0},
  };
  // A masked unit still reports its active state, an empty or unknown one gives 0, and neither is
  // an error.
  for (const auto& c : cases) {
    auto state = unit_state_from_show(c.output, "x.service");
    ASSERT_TRUE(state) << c.output;
    EXPECT_EQ(*state, c.state) << c.output;
  }
}

TEST(UnitStateFromShow, AMissingUnitIsNotOpenedAndGarbageIsAnError) {
  auto missing = unit_state_from_show("LoadState=not-found\nActiveState=inactive\n", "x.service");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find<ServiceNotOpened>(), nullptr);
  EXPECT_EQ(missing.error().chain(), "systemd has no unit x.service");

  // Empty output, a LoadState alone, a key with a prefix and a key with no '=' all count as having
  // no ActiveState, and none of them carries ServiceNotOpened.
  for (const char* output : {"", "LoadState=loaded\n", "XActiveState=active\n", "ActiveState"}) {
    auto state = unit_state_from_show(output, "x.service");
    ASSERT_FALSE(state) << output;
    EXPECT_EQ(state.error().find<ServiceNotOpened>(), nullptr);
    EXPECT_EQ(state.error().chain(), "systemctl show x.service gave no ActiveState");
  }
}

}  // namespace
}  // namespace vi::platform
