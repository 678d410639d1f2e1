#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/user.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(FileLockPosix, MadeForItsOwnerOnlyAndNeverThroughALink) {
  testing::TempDir tmp("vi-file-lock-posix");
  const mode_t old_mask = ::umask(0);
  auto lock = FileLock::try_lock(tmp / "agent.lock");
  ::umask(old_mask);
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(lstat_of(tmp / "agent.lock").st_mode & 07777, 0600u);

  // A link planted where the lock file belongs is not followed: nothing is
  // created or locked at its target.
  fs::create_symlink(tmp / "elsewhere", tmp / "planted.lock");
  EXPECT_FALSE(FileLock::try_lock(tmp / "planted.lock"));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

constexpr const char* kReadOnlyLock = "VI_FILE_LOCK_READ_ONLY";

void expect_lockable_read_only(const fs::path& lock_file) {
  auto lock = FileLock::try_lock(lock_file);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(*lock);
}

// As an account without privileges: root may write any file.
VI_HELPER_PROCESS(FileLockPosixChild) {
  const char* path = std::getenv(kReadOnlyLock);
  ASSERT_NE(path, nullptr) << "run by the file lock tests only";
  ASSERT_TRUE(become_user("nobody"));
  expect_lockable_read_only(path);
}

TEST(FileLockPosix, ReadOnlyIsEnoughForAFileThatCannotBeWritten) {
  testing::TempDir tmp("vi-file-lock-posix");
  const fs::path lock_file = tmp / "agent.lock";
  testing::write_bytes(lock_file, "");
  fs::permissions(lock_file, fs::perms::owner_read);
  if (!running_as_superuser()) {
    expect_lockable_read_only(lock_file);
    return;
  }
  passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(lock_file.c_str(), pw->pw_uid, pw->pw_gid), 0);
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
  auto child = testing::spawn_helper_process("FileLockPosixChild", {{kReadOnlyLock, lock_file.string()}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(FileLockPosix, RootMakesItForTheAccountThatOwnsTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only files that root creates change owner";
  passwd* pw = ::getpwnam("daemon");
  if (pw == nullptr) pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  testing::TempDir tmp("vi-file-lock-posix");
  ASSERT_EQ(::chown(tmp.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  auto lock = FileLock::try_lock(tmp / "agent.lock");
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(lstat_of(tmp / "agent.lock").st_uid, pw->pw_uid);
  EXPECT_EQ(lstat_of(tmp / "agent.lock").st_gid, pw->pw_gid);
}

}  // namespace
}  // namespace vi::platform
