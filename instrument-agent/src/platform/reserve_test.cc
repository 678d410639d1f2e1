#include "platform/reserve.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

class SpaceReserveTest : public ::testing::Test {
 protected:
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }
  SpaceReserve made(const fs::path& path, std::uint64_t bytes, bool owner_only = false) {
    auto reserve = SpaceReserve::create(path, owner_only);
    EXPECT_TRUE(reserve) << reserve.error().chain();
    auto filled = reserve->fill(bytes);
    EXPECT_TRUE(filled) << filled.error().chain();
    return std::move(*reserve);
  }

  testing::TempDir tmp_{"vi-reserve-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(SpaceReserveTest, PathKinds) {
  ASSERT_TRUE(write_atomic(dir_ / "file", "x"));
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(path_kind(dir_ / "file").value(), PathKind::File);
  EXPECT_EQ(path_kind(dir_ / "folder").value(), PathKind::Other);
  EXPECT_EQ(path_kind(dir_ / "absent").value(), PathKind::Missing);
  EXPECT_EQ(path_kind(dir_ / "absent" / "below").value(), PathKind::Missing);
}

TEST_F(SpaceReserveTest, HoldsItsRoomAndBecomesTheTarget) {
  const fs::path room = dir_ / ".room";
  const fs::path target = dir_ / "config.json";
  ASSERT_TRUE(write_atomic(target, "old"));
  struct Case {
    std::uint64_t room;
    std::string content;
  } cases[] = {
      {4096, "shorter than the room"},
      {16, std::string(100000, 'l')},  // longer: the file grows
      {4096, ""},
  };
  std::string before = "old";
  for (const Case& c : cases) {
    SpaceReserve reserve = made(room, c.room);
    EXPECT_EQ(fs::file_size(room), c.room);
    EXPECT_EQ(read_file(target).value(), before);  // untouched until replaced
    auto replaced = reserve.replace(target, c.content);
    ASSERT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(read_file(target).value(), c.content);
    EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
    before = c.content;
  }
}

TEST_F(SpaceReserveTest, IsAlwaysAFileOfItsOwn) {
  const fs::path room = dir_ / ".room";
  ASSERT_TRUE(write_atomic(room, "another writer's"));
  auto taken = SpaceReserve::create(room, false);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("(os error "), std::string::npos);
  EXPECT_EQ(read_file(room).value(), "another writer's");
}

TEST_F(SpaceReserveTest, LeavesNothingWhenDroppedOrWhenTheReplaceFails) {
  { SpaceReserve unused = made(dir_ / ".unused", 4096); }
  {
    auto empty = SpaceReserve::create(dir_ / ".never-filled", false);
    ASSERT_TRUE(empty);
  }
  EXPECT_EQ(names(), std::set<std::string>{});

  // A folder in place of the target: the rename fails, the folder stays.
  fs::create_directories(dir_ / "token.bin" / "inside");
  SpaceReserve reserve = made(dir_ / ".room", 4096, true);
  auto replaced = reserve.replace(dir_ / "token.bin", "token");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(is_not_regular_file(replaced.error())) << replaced.error().chain();
  EXPECT_TRUE(fs::is_directory(dir_ / "token.bin" / "inside"));
  EXPECT_EQ(names(), std::set<std::string>{"token.bin"});
}

TEST_F(SpaceReserveTest, AnOwnerOnlyReserveGivesAFileOnlyItsOwnerReads) {
  if (host_is_windows()) GTEST_SKIP() << "access on Windows follows the folder's rules";
  SpaceReserve reserve = made(dir_ / ".room", 4096, true);
  EXPECT_EQ(fs::status(dir_ / ".room").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(reserve.replace(dir_ / "token.bin", "secret"));
  EXPECT_EQ(fs::status(dir_ / "token.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vi::platform
