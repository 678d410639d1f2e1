#include "platform/posix/owner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/append_file.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

uid_t owner_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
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
