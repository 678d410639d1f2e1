// Reaching a watched folder and reading it through the hold, on plain
// folders (links: reached_folder_posix_test.cc and, through a fake of the
// system's lookups, windows/way_windows_test.cc).
#include "platform/reached_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
#include "platform/file_id.h"
#include "platform/fs.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> listed(DirListing listing) {
  std::set<std::string> names;
  for (;;) {
    auto name = listing.next();
    EXPECT_TRUE(name) << name.error().message();
    if (!name || !*name) break;
    names.insert(native_to_text(**name));
  }
  return names;
}

std::string read_below(const ReachedFolder& folder, const fs::path& rel) {
  auto file = InputFile::open_below(folder, rel);
  EXPECT_TRUE(file) << path_to_text(rel) << ": " << file.error().message();
  if (!file) return {};
  auto bytes = file->read_to_end();
  return bytes.value_or("");
}

class ReachedFolderTest : public ::testing::Test {
 protected:
  ReachedFolderTest() {
    fs::create_directories(watch_ / "sub");
    testing::write_bytes(watch_ / "a.csv", "a");
    testing::write_bytes(watch_ / "sub" / "b.csv", "b");
  }

  testing::TempDir tmp_{"vi-reach"};
  fs::path watch_ = tmp_ / "watch";
};

// The spellings of one folder that the system's calls take: each reaches
// the folder itself, which the hold lists and opens below.
TEST_F(ReachedFolderTest, AFolderIsReachedAndReadThroughItsHold) {
  std::vector<fs::path> spellings = {watch_, watch_ / "", watch_ / "sub" / ".." , tmp_ / "." / "watch"};
  if (testing::verbatim(watch_) != watch_) spellings.push_back(testing::verbatim(watch_));
  const auto id = file_id(watch_);
  ASSERT_TRUE(id);
  for (const fs::path& spelling : spellings) {
    SCOPED_TRACE(path_to_text(spelling));
    auto held = reach_folder(spelling, trusted_accounts());
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->path(), spelling);
    EXPECT_EQ(held->id(), *id);
    ASSERT_FALSE(held->way().empty());
    EXPECT_EQ(held->way().back(), *id);
    const auto above = file_id(tmp_.path());
    ASSERT_TRUE(above);
    EXPECT_NE(std::find(held->way().begin(), held->way().end(), *above), held->way().end())
        << "the way holds the folders above";
    auto listing = DirListing::open(*held);
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listed(std::move(*listing)), (std::set<std::string>{"a.csv", "sub"}));
    EXPECT_EQ(read_below(*held, "sub/b.csv"), "b");
  }
}

// The folder held stays the one read: another folder put under its name
// after the reach is neither listed nor opened.
TEST_F(ReachedFolderTest, TheHoldIsReadWhateverTheNameLeadsToNow) {
  auto held = reach_folder(watch_, trusted_accounts());
  ASSERT_TRUE(held) << held.error().message();
  fs::rename(watch_, tmp_ / "moved");
  fs::create_directories(watch_ / "sub");
  testing::write_bytes(watch_ / "a.csv", "other");
  testing::write_bytes(watch_ / "sub" / "b.csv", "other");
  testing::write_bytes(watch_ / "c.csv", "other");
  auto listing = DirListing::open(*held);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listed(std::move(*listing)), (std::set<std::string>{"a.csv", "sub"}));
  EXPECT_EQ(read_below(*held, "a.csv"), "a");
  EXPECT_EQ(read_below(*held, "sub/b.csv"), "b");
}

TEST_F(ReachedFolderTest, WhatCannotBeReached) {
  auto missing = reach_folder(tmp_ / "missing" / "deeper", trusted_accounts());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().message();
  EXPECT_EQ(link_of_another(missing.error()), nullptr);
  auto file = reach_folder(watch_ / "a.csv", trusted_accounts());
  ASSERT_FALSE(file);
  EXPECT_EQ(link_of_another(file.error()), nullptr);
  auto below_file = reach_folder(watch_ / "a.csv" / "x", trusted_accounts());
  EXPECT_FALSE(below_file);
}

TEST(ReachedThroughText, NamesTheFolderAndTheLink) {
  EXPECT_EQ(reached_through_text(path_from_text("/srv/drop"), path_from_text("/srv/drop")),
            "/srv/drop is reached through /srv/drop, a link that another account owns");
}

}  // namespace
}  // namespace vi::platform
