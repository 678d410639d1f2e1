#include "platform/env.h"

#include <gtest/gtest.h>

namespace vi::platform {
namespace {

TEST(Env, SetReadAndUnset) {
  const char* name = "VI_ENV_TEST_VALUE";
  unset_env(name);
  EXPECT_FALSE(env_native(name).has_value());
  EXPECT_FALSE(env_text(name).has_value());

  set_env(name, "");  // set but empty is not the same as unset
  ASSERT_TRUE(env_native(name).has_value());
  EXPECT_TRUE(env_native(name)->empty());
  EXPECT_EQ(env_text(name), "");

  const std::string long_value(300, 'v');  // longer than a first guess of the size
  set_env(name, long_value);
  EXPECT_EQ(env_text(name), long_value);

  set_env(name, "C:\\Donn\xC3\xA9\x65s \xE6\x97\xA5");
  EXPECT_EQ(env_text(name), "C:\\Donn\xC3\xA9\x65s \xE6\x97\xA5");
  EXPECT_EQ(std::filesystem::path(*env_native(name)), std::filesystem::path(u8"C:\\Donn\u00E9es \u65E5"));

  unset_env(name);
  EXPECT_FALSE(env_native(name).has_value());
}

}  // namespace
}  // namespace vi::platform
