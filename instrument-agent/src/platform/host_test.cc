/*
 * Checks that the host name is the same non-empty, valid UTF-8 text at every call, without NUL
 * bytes, and that the build's system name matches the running system.
 */
#include "platform/host.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"

namespace vi::platform {
namespace {

TEST(Host, MachineNameIsTheSameTextAtEveryCall) {
  const std::string name = machine_name();
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(is_valid_utf8(name));
  EXPECT_EQ(name.find('\0'), std::string::npos);
  EXPECT_EQ(machine_name(), name);
}

TEST(Host, OsNamesTheSystemAndTheProcessor) {
  EXPECT_EQ(os_name(), host_is_windows() ? "windows-x86_64" : "linux-x86_64");
}

}  // namespace
}  // namespace vi::platform
