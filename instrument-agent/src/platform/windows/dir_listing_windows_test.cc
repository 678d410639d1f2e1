// Junctions, the Windows links a walk must not follow.
#include <gtest/gtest.h>

#include "platform/dir_listing.h"
#include "platform/windows/win.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirListingWindows, AJunctionIsALink) {
  testing::TempDir tmp("vi-junction-test");
  fs::create_directories(tmp / "target");
  testing::write_bytes(tmp / "target" / "x.csv", "x");
  if (auto why = testing::make_folder_link(tmp / "junction", tmp / "target")) {
    GTEST_SKIP() << "junctions cannot be made here: " << *why;
  }
  auto held = reach_folder(tmp.path(), trusted_accounts());
  ASSERT_TRUE(held) << held.error().message();
  auto listing = DirListing::open(*held);
  ASSERT_TRUE(listing);
  auto info = listing->info(L"junction", (tmp / "junction").native());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->kind, EntryKind::Link);
  auto target = listing->info(L"target", (tmp / "target").native());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, EntryKind::Folder);
  RemoveDirectoryW((tmp / "junction").c_str());
}

}  // namespace
}  // namespace vi::platform
