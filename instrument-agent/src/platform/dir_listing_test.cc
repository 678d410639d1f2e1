#include "platform/dir_listing.h"

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "platform/trust.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

// Every entry of a listing with what info() says of it.
std::map<std::string, EntryInfo> list_all(DirListing& listing, const fs::path& dir) {
  std::map<std::string, EntryInfo> out;
  for (;;) {
    auto name = listing.next();
    EXPECT_TRUE(name) << name.error().message();
    if (!name || !*name) break;
    const NativeString entry(**name);
    auto info = listing.info(entry, (dir / entry).native());
    EXPECT_TRUE(info) << info.error().message();
    if (info) out[native_to_text(entry)] = *info;
  }
  return out;
}

// The folder `dir` reached as a watched folder is, and listed.
Result<DirListing> list_folder(const fs::path& dir) {
  VI_ASSIGN(held, reach_folder(dir, trusted_accounts()));
  return DirListing::open(held);
}

TEST(DirListing, ListsEntriesWithKindSizeAndTime) {
  testing::TempDir tmp("vi-listing-test");
  const fs::path dir = tmp.path();
  testing::write_bytes(dir / "a.csv", "hello");
  fs::create_directories(dir / "sub" / "deeper");
  testing::write_bytes(dir / "sub" / "deeper" / "b.csv", "abc");

  auto listing = list_folder(dir);
  ASSERT_TRUE(listing) << listing.error().message();
  auto entries = list_all(*listing, dir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["a.csv"].kind, EntryKind::File);
  EXPECT_EQ(entries["a.csv"].size, 5u);
  EXPECT_GT(entries["a.csv"].mtime_ns, 0);
  EXPECT_EQ(entries["sub"].kind, EntryKind::Folder);
  EXPECT_TRUE(listing->next().value() == std::nullopt) << "stays at its end";

  auto sub = listing->open_child(fs::path("sub").native(), (dir / "sub").native());
  ASSERT_TRUE(sub) << sub.error().message();
  auto deeper = sub->open_child(fs::path("deeper").native(), (dir / "sub" / "deeper").native());
  ASSERT_TRUE(deeper) << deeper.error().message();
  auto files = list_all(*deeper, dir / "sub" / "deeper");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files["b.csv"].size, 3u);
}

TEST(DirListing, AnEmptyFolderHasNoEntries) {
  testing::TempDir tmp("vi-listing-test");
  auto listing = list_folder(tmp.path());
  ASSERT_TRUE(listing) << listing.error().message();
  auto name = listing->next();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->has_value());
}

TEST(DirListing, WhatIsNoFolderCannotBeListed) {
  testing::TempDir tmp("vi-listing-test");
  testing::write_bytes(tmp / "file.txt", "x");
  for (const fs::path& p : {tmp / "missing", tmp / "file.txt", tmp / "missing" / "deeper"}) {
    auto listing = list_folder(p);
    ASSERT_FALSE(listing) << path_to_text(p);
    EXPECT_NE(listing.error().message().find("(os error "), std::string::npos) << listing.error().message();
  }
  auto listing = list_folder(tmp.path());
  ASSERT_TRUE(listing);
  auto child = listing->open_child(fs::path("file.txt").native(), (tmp / "file.txt").native());
  EXPECT_FALSE(child);
  auto gone = listing->info(fs::path("gone").native(), (tmp / "gone").native());
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace vi::platform
