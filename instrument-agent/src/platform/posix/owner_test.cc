#include "platform/posix/owner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/append_file.h"
#include "platform/fs.h"
#include "store/queue_store.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

uid_t owner_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Root writing into a folder that belongs to a service's account.
class RootInAccountFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only files that root creates change owner";
    passwd* pw = getpwnam("daemon");
    if (pw == nullptr) pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    account_ = pw->pw_uid;
    ASSERT_EQ(::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  testing::TempDir root_{"vi-owner"};
  std::filesystem::path folder_ = root_.path();
  uid_t account_ = 0;
};

TEST_F(RootInAccountFolder, NewFilesAndFoldersGoToTheFoldersOwner) {
  ASSERT_TRUE(write_atomic(folder_ / "config.json", "{}"));
  EXPECT_EQ(owner_of(folder_ / "config.json"), account_);
  ASSERT_TRUE(write_atomic_private(folder_ / "token.bin", "t"));
  EXPECT_EQ(owner_of(folder_ / "token.bin"), account_);
  ASSERT_TRUE(platform::create_directories(folder_ / "logs" / "deeper"));
  EXPECT_EQ(owner_of(folder_ / "logs"), account_);
  EXPECT_EQ(owner_of(folder_ / "logs" / "deeper"), account_);
  ASSERT_TRUE(AppendFile::open(folder_ / "logs" / "agent-2025-01-01.log"));
  EXPECT_EQ(owner_of(folder_ / "logs" / "agent-2025-01-01.log"), account_);

  // In a folder of root's own nothing changes.
  testing::TempDir own("vi-owner-root");
  ASSERT_TRUE(write_atomic(own / "config.json", "{}"));
  EXPECT_EQ(owner_of(own / "config.json"), 0u);
}

// `status` or `queue list` run with sudo before the service's first start
// opens the queue first: the service must still be able to write it.
TEST_F(RootInAccountFolder, TheQueueDatabaseAndItsJournalsGoToTheFoldersOwner) {
  const std::filesystem::path db = folder_ / "queue.sqlite";
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  {
    auto store = open_queue_store(db);
    ASSERT_TRUE(store) << store.error().chain();
    // The mode that SQLite gives a database it creates, as when the service
    // makes it itself.
    EXPECT_EQ(mode_of(db), 0644 & ~umask_now);
    for (const char* name : {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm"}) {
      EXPECT_EQ(owner_of(folder_ / name), account_) << name;
      EXPECT_EQ(mode_of(folder_ / name), mode_of(db)) << name;
    }
  }
  // A rollback journal, of a connection that leaves the WAL mode, too.
  ASSERT_EQ(testing::run_sql(db, "PRAGMA journal_mode = PERSIST; CREATE TABLE t(x); INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(owner_of(folder_ / "queue.sqlite-journal"), account_);
  EXPECT_EQ(mode_of(folder_ / "queue.sqlite-journal"), mode_of(db));

  // In a folder of root's own nothing changes.
  testing::TempDir own("vi-owner-root");
  ASSERT_TRUE(open_queue_store(own / "queue.sqlite"));
  EXPECT_EQ(owner_of(own / "queue.sqlite"), 0u);
}

TEST_F(RootInAccountFolder, ALinkPlantedInTheFolderIsNeitherWrittenNorGivenAway) {
  testing::TempDir outside("vi-owner-outside");
  testing::write_bytes(outside / "precious", "keep");
  std::filesystem::create_symlink(outside / "precious", folder_ / "config.tmp-write");
  EXPECT_FALSE(write_atomic(folder_ / "config.json", "{}"));
  std::filesystem::create_symlink(outside / "precious", folder_ / "agent.log");
  EXPECT_FALSE(AppendFile::open(folder_ / "agent.log"));
  EXPECT_EQ(testing::read_bytes(outside / "precious"), "keep");
  EXPECT_EQ(owner_of(outside / "precious"), 0u);
}

}  // namespace
}  // namespace vi::platform
