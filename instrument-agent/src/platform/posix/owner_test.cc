/*
 * Runs as root in a folder that AccountFolder gives to a service account. It checks that
 * write_atomic, create_directories and AppendFile::open give the new entries to that account, that
 * a folder of root's own keeps root as owner, and that links planted in the folder are neither
 * written through nor handed over.
 */
#include "platform/posix/owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/append_file.h"
#include "platform/fs.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using testing::owner_of;

// Root writing into a folder that belongs to a service's account.
class RootInAccountFolder : public testing::AccountFolder {};

TEST_F(RootInAccountFolder, NewFilesAndFoldersGoToTheFoldersOwner) {
  ASSERT_TRUE(write_atomic(folder_ / "config.json", "{}"));
  EXPECT_EQ(owner_of(folder_ / "config.json"), account_);
  ASSERT_TRUE(write_atomic(folder_ / "token.bin", "t"));
  EXPECT_EQ(owner_of(folder_ / "token.bin"), account_);
  // Every folder the call makes, not only the last, must go to the account.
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

TEST_F(RootInAccountFolder, ALinkPlantedInTheFolderIsNeitherWrittenNorGivenAway) {
  testing::TempDir outside("vi-owner-outside");
  testing::write_bytes(outside / "precious", "keep");
  // A link planted under the name config.tmp-write, beside the target: the write must still
  // succeed and leave a file of the account's.
  std::filesystem::create_symlink(outside / "precious", folder_ / "config.tmp-write");
  ASSERT_TRUE(write_atomic(folder_ / "config.json", "{}"));
  EXPECT_EQ(owner_of(folder_ / "config.json"), account_);
  std::filesystem::create_symlink(outside / "precious", folder_ / "agent.log");
  // An open that would follow the link to a file outside the folder fails instead of appending to
  // it.
  EXPECT_FALSE(AppendFile::open(folder_ / "agent.log"));
  EXPECT_EQ(testing::read_bytes(outside / "precious"), "keep");
  // The outside file keeps root as owner: no chown reached it through either link.
  EXPECT_EQ(owner_of(outside / "precious"), 0u);
}

}  // namespace
}  // namespace vi::platform
