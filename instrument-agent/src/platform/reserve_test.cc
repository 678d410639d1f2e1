#include "platform/reserve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/small_volume.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPrefix = ".config.json.reserve-";

// A reserve of `bytes` in `dir`, or why it could not be made.
Result<SpaceReserve> made_in(const fs::path& dir, std::uint64_t bytes) {
  VI_ASSIGN(reserve, SpaceReserve::create(dir, kPrefix));
  VI_TRY(reserve.fill(bytes));
  return reserve;
}

class SpaceReserveTest : public ::testing::Test {
 protected:
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(path_to_text(entry.path().filename()));
    return out;
  }
  Result<SpaceReserve> made(std::uint64_t bytes) const {
    return made_in(dir_, bytes);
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

TEST_F(SpaceReserveTest, Names) {
  auto name = new_reserve_name(kPrefix);
  ASSERT_TRUE(name) << name.error().chain();
  EXPECT_TRUE(is_reserve_name(*name, kPrefix)) << *name;
  EXPECT_NE(new_reserve_name(kPrefix).value(), *name);
  for (const char* other : {".config.json.reserve-", ".config.json.reserve-0123456789abcde",
                            ".config.json.reserve-0123456789abcdef0", ".config.json.reserve-0123456789ABCDEF",
                            ".token.bin.reserve-0123456789abcdef", "config.json.reserve-0123456789abcdef"}) {
    EXPECT_FALSE(is_reserve_name(other, kPrefix)) << other;
  }
  EXPECT_TRUE(is_reserve_name(".config.json.reserve-0123456789abcdef", kPrefix));
}

TEST_F(SpaceReserveTest, HoldsItsRoomAndBecomesTheTarget) {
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
    auto reserve = made(c.room);
    ASSERT_TRUE(reserve) << reserve.error().chain();
    const fs::path room = reserve->path();
    EXPECT_EQ(room.parent_path(), dir_);
    EXPECT_TRUE(is_reserve_name(path_to_text(room.filename()), kPrefix)) << room;
    EXPECT_EQ(fs::file_size(room), c.room);
    // Taken from the volume, not only announced as a sparse file is.
    auto allocated = testing::allocated_bytes(room);
    ASSERT_TRUE(allocated) << allocated.error().chain();
    EXPECT_GE(*allocated, c.room);
    EXPECT_EQ(read_file(target).value(), before);  // untouched until replaced
    auto replaced = reserve->replace(target, c.content);
    ASSERT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(read_file(target).value(), c.content);
    EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
    before = c.content;
  }
}

TEST_F(SpaceReserveTest, LeavesNothingWhenDroppedOrWhenTheReplaceFails) {
  ASSERT_TRUE(made(4096));  // dropped unused
  {
    auto empty = SpaceReserve::create(dir_, kPrefix);
    ASSERT_TRUE(empty);
  }
  EXPECT_EQ(names(), std::set<std::string>{});

  // A folder in place of the target: the rename fails, the folder stays.
  fs::create_directories(dir_ / "token.bin" / "inside");
  auto reserve = made(4096);
  ASSERT_TRUE(reserve) << reserve.error().chain();
  auto replaced = reserve->replace(dir_ / "token.bin", "token");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(is_not_regular_file(replaced.error())) << replaced.error().chain();
  EXPECT_FALSE(is_new_content_in_place(replaced.error())) << replaced.error().chain();
  EXPECT_TRUE(fs::is_directory(dir_ / "token.bin" / "inside"));
  EXPECT_EQ(names(), std::set<std::string>{"token.bin"});
}

// What fails once the file has become the target leaves the new content
// there, and says so.
TEST_F(SpaceReserveTest, AFailureAfterTheRenameLeavesTheNewContentInPlace) {
  const fs::path target = dir_ / "token.bin";
  testing::write_bytes(target, "old");
  std::vector<fs::path> completed;
  set_after_rename([&](const fs::path& renamed) -> Result<void> {
    completed.push_back(renamed);
    return fail(Error("the folder cannot be flushed"));
  });
  auto reserve = made(4096);
  ASSERT_TRUE(reserve) << reserve.error().chain();
  auto replaced = reserve->replace(target, "new");
  set_after_rename({});
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(is_new_content_in_place(replaced.error())) << replaced.error().chain();
  EXPECT_EQ(replaced.error().chain(),
            "the new content is in place, but the replacement did not complete: the folder cannot be flushed");
  EXPECT_EQ(completed, std::vector<fs::path>{target});
  EXPECT_EQ(testing::read_bytes(target), "new");
  EXPECT_EQ(names(), std::set<std::string>{"token.bin"});
}

TEST_F(SpaceReserveTest, AReserveGivesAFileOnlyItsOwnerReads) {
  if (host_is_windows()) GTEST_SKIP() << "access on Windows follows the folder's rules";
  auto reserve = made(4096);
  ASSERT_TRUE(reserve) << reserve.error().chain();
  EXPECT_EQ(fs::status(reserve->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(reserve->replace(dir_ / "token.bin", "secret"));
  EXPECT_EQ(fs::status(dir_ / "token.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// --- reserves that a process left when it was killed ---------------------------

constexpr const char* kHolderFolder = "VI_RESERVE_HOLDER_FOLDER";

// Takes a reserve and holds it, as an exchange that waits for the server's
// answer does; "holding" names the reserve's file. Told to let go, it ends
// without dropping the reserve, as a killed process ends: only the system
// closes its file.
VI_HELPER_PROCESS(ReserveHolder) {
  const auto folder = env_text(kHolderFolder);
  ASSERT_TRUE(folder) << "run by the reserve tests only";
  const fs::path dir = path_from_text(*folder);
  auto reserve = made_in(dir, 4096);
  ASSERT_TRUE(reserve) << reserve.error().chain();
  testing::write_bytes(dir / "holding", path_to_text(reserve->path().filename()));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "release"); }, 120s));
  std::_Exit(0);
}

TEST_F(SpaceReserveTest, OnlyAReserveThatNoProcessHoldsIsRemoved) {
  auto holder = testing::spawn_helper_process("ReserveHolder", {{kHolderFolder, path_to_text(dir_)}});
  ASSERT_TRUE(holder) << holder.error().chain();
  // Written in place: its name is there once the whole of it is.
  std::string name;
  ASSERT_TRUE(testing::eventually(
      [&] {
        name = testing::read_bytes_if_present(dir_ / "holding").value_or("");
        return is_reserve_name(name, kPrefix);
      },
      120s));
  const fs::path held = dir_ / path_from_text(name);
  ASSERT_TRUE(fs::is_regular_file(held));

  // Held by another process, and by this one.
  auto own = made(4096);
  ASSERT_TRUE(own) << own.error().chain();
  for (const fs::path& live : {held, own->path()}) {
    auto removed = remove_abandoned_reserve(live);
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_FALSE(*removed) << live;
    EXPECT_TRUE(fs::is_regular_file(live)) << live;
  }
  // Still this reserve's room, whole.
  ASSERT_TRUE(own->replace(dir_ / "config.json", "new"));
  EXPECT_EQ(testing::read_bytes(dir_ / "config.json"), "new");

  // Its process ended while holding it: the file stays behind, and is
  // removed now.
  testing::write_bytes(dir_ / "release", "");
  auto ended = holder->wait();
  ASSERT_TRUE(ended) << ended.error().chain();
  EXPECT_EQ(*ended, 0);
  ASSERT_TRUE(fs::is_regular_file(held));
  auto removed = remove_abandoned_reserve(held);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", "holding", "release"}));

  // Nothing there, or a folder of that name: nothing removed.
  EXPECT_FALSE(remove_abandoned_reserve(held).value());
  fs::create_directories(held / "x");
  EXPECT_FALSE(remove_abandoned_reserve(held).value());
  EXPECT_TRUE(fs::is_directory(held / "x"));
}

// A removal that runs while reserves are being made never takes one from its
// maker, however the two interleave: each reserve keeps its file until it
// becomes the target. (A file that a maker gave up, having lost it to the
// removal before it could hold it, may go.)
TEST_F(SpaceReserveTest, ARemovalRunningBesideTheMakersTakesNothingInUse) {
  // Stopped and joined when the test ends, a failed assertion included.
  std::jthread remover([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_reserve_name(path_to_text(it->path().filename()), kPrefix)) continue;
        ignore_error(remove_abandoned_reserve(it->path()), "what it removes is checked by the makers");
      }
    }
  });
  // Made and dropped, no more: the race is in the making.
  const int rounds = host_is_windows() ? 300 : 3000;
  for (int i = 0; i < rounds; ++i) {
    auto reserve = SpaceReserve::create(dir_, kPrefix);
    ASSERT_TRUE(reserve) << reserve.error().chain();
    ASSERT_TRUE(fs::is_regular_file(reserve->path())) << i;
    std::this_thread::yield();
    ASSERT_TRUE(fs::is_regular_file(reserve->path())) << i;
  }
  // The last one becomes the target, from its own file.
  auto last = SpaceReserve::create(dir_, kPrefix);
  ASSERT_TRUE(last) << last.error().chain();
  auto replaced = last->replace(dir_ / "config.json", "last");
  ASSERT_TRUE(replaced) << replaced.error().chain();
  remover.request_stop();
  remover.join();
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
  EXPECT_EQ(testing::read_bytes(dir_ / "config.json"), "last");
}

// --- what keeps a rename from replacing a file ----------------------------------

TEST_F(SpaceReserveTest, AnyFileMayBeReplacedThatNothingHolds) {
  const fs::path target = dir_ / "token.bin";
  EXPECT_TRUE(check_replaceable(target));  // none yet
  EXPECT_TRUE(check_replaceable(dir_ / "absent" / "token.bin"));
  testing::write_bytes(target, "old");
  // The room that this process set aside for it is a file of its own.
  auto room = SpaceReserve::create(dir_, ".token.bin.reserve-");
  ASSERT_TRUE(room) << room.error().chain();
  auto checked = check_replaceable(target);
  EXPECT_TRUE(checked) << checked.error().chain();
}

TEST_F(SpaceReserveTest, AReadOnlyFile) {
  const fs::path target = dir_ / "token.bin";
  testing::write_bytes(target, "old");
  const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(target, writable, fs::perm_options::remove);
  auto checked = check_replaceable(target);
  fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
  if (host_is_windows()) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().chain(), "it is read-only");
  } else {
    // A rename replaces it all the same.
    EXPECT_TRUE(checked) << checked.error().chain();
  }
}

// Held as an exporting program holds a file it reads (sharing reading and
// writing, not deletion), and as one that shares its deletion too: on
// Windows both are refused beforehand, though only the first stops a
// replace; Linux renames over both.
TEST_F(SpaceReserveTest, AFileThatAnotherHandleHolds) {
  const fs::path target = dir_ / "token.bin";
  testing::write_bytes(target, "old");
  for (bool shares_deletion : {false, true}) {
    SCOPED_TRACE(shares_deletion ? "sharing reading, writing and deletion" : "sharing reading and writing");
    std::optional<FileLock> lock;
    std::optional<InputFile> reader;
    if (shares_deletion) {
      auto opened = InputFile::open(target);
      ASSERT_TRUE(opened) << opened.error().chain();
      reader = std::move(*opened);
    } else {
      auto locked = FileLock::try_lock(target);
      ASSERT_TRUE(locked && *locked);
      lock = std::move(*locked);
    }
    auto checked = check_replaceable(target);
    if (host_is_windows()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), "another program holds it open");
      EXPECT_EQ(checked.error().find_os_code(), 32) << checked.error().chain();
      // What the check foresees: the replace fails on a handle that shares
      // no deletion.
      EXPECT_EQ(static_cast<bool>(write_atomic(target, "new")), shares_deletion);
    } else {
      EXPECT_TRUE(checked) << checked.error().chain();
    }
    lock.reset();
    reader.reset();
    EXPECT_TRUE(check_replaceable(target));
  }
}

// Held as an indexer, a virus scanner or a property reader holds a file:
// open for its attributes, its access rules, waiting, or nothing, which the
// check cannot see. The replace passes each such holder, whose handle keeps
// the old file, and leaves nothing beside the new one.
TEST_F(SpaceReserveTest, AHandleOpenOnlyForMetadataStopsNoReplace) {
  const fs::path target = dir_ / "token.bin";
  for (const MetadataAccess& access : kMetadataAccesses) {
    SCOPED_TRACE(access.name);
    testing::write_bytes(target, "old");
    {
      auto holder = open_for_metadata(target, access);
      ASSERT_TRUE(holder) << holder.error().chain();
      auto checked = check_replaceable(target);
      EXPECT_TRUE(checked) << checked.error().chain();
      auto written = write_atomic(target, std::string("new ") + access.name);
      ASSERT_TRUE(written) << written.error().chain();
      EXPECT_EQ(testing::read_bytes(target), std::string("new ") + access.name);
    }
    EXPECT_EQ(names(), (std::set<std::string>{"token.bin"}));
  }
}

// A replace killed after it moved its target aside leaves that file and no
// target: it is put back. Beside a target, it is an old file, and goes.
TEST_F(SpaceReserveTest, ATargetMovedAsideIsPutBack) {
  const fs::path target = dir_ / "config.json";
  const std::string aside_name = moved_aside_prefix(target) + "0123456789abcdef";
  EXPECT_TRUE(is_reserve_name(aside_name, ".config.json.replaced-"));
  testing::write_bytes(dir_ / aside_name, "old");
  auto put_back = put_back_moved_aside(dir_ / aside_name, target);
  ASSERT_TRUE(put_back) << put_back.error().chain();
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
  EXPECT_EQ(testing::read_bytes(target), "old");

  testing::write_bytes(dir_ / aside_name, "older");
  auto removed = put_back_moved_aside(dir_ / aside_name, target);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
  EXPECT_EQ(testing::read_bytes(target), "old");
}

}  // namespace
}  // namespace vi::platform
