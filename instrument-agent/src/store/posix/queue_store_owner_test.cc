#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/queue_store.h"
#include "testing/posix/account_folder.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

using testing::owner_of;
using testing::mode_of;

// Root opening the queue in a folder that belongs to a service's account.
class QueueInAccountFolder : public testing::AccountFolder {};

// `status` or `queue list` run with sudo before the service's first start
// opens the queue first: the service must still be able to write it.
TEST_F(QueueInAccountFolder, TheQueueDatabaseAndItsJournalsGoToTheFoldersOwner) {
  const std::filesystem::path db = folder_ / "queue.sqlite";
  {
    auto store = open_queue_store(db);
    ASSERT_TRUE(store) << store.error().chain();
    // The mode that the service gives a database it makes itself.
    EXPECT_EQ(mode_of(db), 0600);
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

}  // namespace
}  // namespace vi
