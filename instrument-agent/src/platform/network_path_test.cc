#include "platform/network_path.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

TEST(WindowsNetworkText, Table) {
  struct Case {
    const char* text;
    NetworkText expected;
  } cases[] = {
      {"\\\\server\\share\\export", NetworkText::Network},
      {"//server/share", NetworkText::Network},
      {"\\\\?\\UNC\\server\\share\\export", NetworkText::Network},
      {"\\\\?\\unc\\server\\share", NetworkText::NotNetwork},
      {"\\\\?\\C:\\export", NetworkText::NotNetwork},
      {"\\\\.\\C:\\export", NetworkText::Network},
      {"\\\\", NetworkText::Network},
      {"\\\\?\\", NetworkText::NotNetwork},
      {"\\\\?\\UNC", NetworkText::NotNetwork},
      {"\\\\?\\UNC\\", NetworkText::Network},
      {"\\/server", NetworkText::NotNetwork},
      {"Z:\\export", NetworkText::DriveLetter},
      {"z:\\export", NetworkText::DriveLetter},
      {"z:", NetworkText::DriveLetter},
      {"export", NetworkText::NotNetwork},
      {"/data/export", NetworkText::NotNetwork},
      {"\\", NetworkText::NotNetwork},
      {"", NetworkText::NotNetwork},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_network_text(c.text), c.expected) << c.text;
}

TEST(IsNetworkPath, LocalFoldersAreNot) {
  testing::TempDir tmp("vi-network-test");
  EXPECT_FALSE(is_network_path(tmp.path()));
  EXPECT_FALSE(is_network_path(tmp / "missing"));
  EXPECT_FALSE(is_network_path("export"));
  if (host_is_windows()) {
    EXPECT_TRUE(is_network_path("\\\\server\\share\\export"));
    EXPECT_TRUE(is_network_path("//server/share"));
    EXPECT_FALSE(is_network_path("\\\\?\\C:\\export"));
  } else {
    // On Linux "//server/share" is the local folder /server/share.
    EXPECT_FALSE(is_network_path("//server/share"));
  }
}

}  // namespace
}  // namespace vi::platform
