/*
 * Tests the data-folder lock. A second lock on a folder already locked fails with a message naming
 * the folder. The lock file stays on disk once the first lock is gone, and the lock can then be
 * taken again. A lock file that cannot be created is reported with its full path.
 */
#include "settings/agent_lock.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

TEST(AgentLock, ASecondAgentOnTheDataFolderIsToldSoAndTheFileStays) {
  testing::TempDir data("vi-agent-lock");
  EXPECT_EQ(agent_lock_path(data.path()), data / "agent.lock");
  {
    auto first = lock_data_dir(data.path());
    ASSERT_TRUE(first) << first.error().chain();
    auto second = lock_data_dir(data.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(),
              "another agent is already running on this data folder (" + path_to_text(data.path()) + ")");
  }
  EXPECT_TRUE(fs::exists(data / "agent.lock"));
  EXPECT_TRUE(lock_data_dir(data.path()));
}

TEST(AgentLock, AFileThatCannotBeMadeNamesItsPath) {
  testing::TempDir scratch("vi-agent-lock");
  // The "missing" folder is never created, so agent.lock cannot be made inside it.
  auto lock = lock_data_dir(scratch / "missing");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().chain().starts_with("lock " + path_to_text(scratch / "missing" / "agent.lock") + ": "))
      << lock.error().chain();
}

}  // namespace
}  // namespace vi
