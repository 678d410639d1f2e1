#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildFolder = "VI_FILE_LOCK_CHILD";
constexpr const char* kChildTakes = "VI_FILE_LOCK_TAKES";

// The second process: takes the lock of <folder>/agent.lock when asked to,
// says so with <folder>/ready, and lives until <folder>/release appears.
TEST(FileLockChild, DISABLED_Run) {
  const auto folder = env_text(kChildFolder);
  ASSERT_TRUE(folder) << "run by the file lock tests only";
  const fs::path dir = path_from_text(*folder);
  std::optional<FileLock> held;
  if (env_text(kChildTakes) == "1") {
    auto lock = FileLock::try_lock(dir / "agent.lock");
    ASSERT_TRUE(lock && *lock) << (lock ? "held by another" : lock.error().message());
    held = std::move(**lock);
  }
  testing::write_bytes(dir / "ready", "");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "release"); }, 300s));
}

// Lets the child end however the test ends: a child still running is
// waited for when its value goes.
struct Release {
  const testing::TempDir& dir;
  ~Release() { testing::write_bytes(dir / "release", ""); }
};

class FileLockTest : public ::testing::Test {
 protected:
  Result<ChildProcess> child(bool takes) {
    VI_ASSIGN(exe, current_executable());
    return spawn_process(exe,
                         {"--gtest_filter=FileLockChild.DISABLED_Run", "--gtest_also_run_disabled_tests",
                          "--gtest_brief=1"},
                         {{kChildFolder, path_to_text(tmp_.path())}, {kChildTakes, takes ? "1" : "0"}},
                         tmp_ / "child.out");
  }
  bool child_ready() { return testing::eventually([&] { return fs::exists(tmp_ / "ready"); }, 120s); }
  bool lockable() {
    auto lock = FileLock::try_lock(path_);
    EXPECT_TRUE(lock) << lock.error().message();
    return lock && lock->has_value();
  }

  testing::TempDir tmp_{"vi-file-lock"};
  fs::path path_ = tmp_ / "agent.lock";
};

TEST_F(FileLockTest, OneHolderAtATimeAndTheFileStays) {
  ASSERT_FALSE(fs::exists(path_));
  {
    auto first = FileLock::try_lock(path_);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(fs::exists(path_));
    // Another open of the same file, even in this process, is another holder.
    EXPECT_FALSE(lockable());
    FileLock moved = std::move(**first);
    EXPECT_FALSE(lockable());
  }
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_TRUE(lockable());
  EXPECT_TRUE(lockable());  // each released with its value
}

TEST_F(FileLockTest, AnotherProcessKeepsItUntilItIsKilled) {
  auto other = child(true);
  ASSERT_TRUE(other) << other.error().message();
  Release release{tmp_};
  ASSERT_TRUE(child_ready()) << testing::read_bytes(tmp_ / "child.out");
  EXPECT_FALSE(lockable());
  // Killed, not stopped: the system lets go of its lock all the same.
  ASSERT_TRUE(other->kill());
  ASSERT_TRUE(other->wait());
  EXPECT_TRUE(lockable());
}

TEST_F(FileLockTest, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  std::optional<FileLock> held;
  {
    auto lock = FileLock::try_lock(path_);
    ASSERT_TRUE(lock && *lock);
    held = std::move(**lock);
  }
  auto other = child(false);
  ASSERT_TRUE(other) << other.error().message();
  std::optional<Release> release(std::in_place, tmp_);
  ASSERT_TRUE(child_ready()) << testing::read_bytes(tmp_ / "child.out");
  held.reset();
  auto running = other->wait_for(0ms);
  ASSERT_TRUE(running && !*running) << "the child ended early: " << testing::read_bytes(tmp_ / "child.out");
  EXPECT_TRUE(lockable());
  release.reset();
  EXPECT_EQ(other->wait().value_or(-1), 0) << testing::read_bytes(tmp_ / "child.out");
}

TEST_F(FileLockTest, AFolderThatIsNotThereIsTheSystemsError) {
  auto lock = FileLock::try_lock(tmp_ / "missing" / "agent.lock");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("(os error "), std::string::npos) << lock.error().message();
}

}  // namespace
}  // namespace vi::platform
