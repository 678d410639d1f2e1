// The trust rule on real files (Linux, as root: only root gives files to
// other accounts).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/trust.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

class TrustOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other accounts";
    ASSERT_TRUE(write_atomic(file_, "{}"));
  }

  // The message of a refused read, or "" when it was read.
  std::string refusal() {
    auto read = read_trusted_file(file_, trusted_accounts());
    if (read) return "";
    EXPECT_NE(read.error().find<UntrustedPath>(), nullptr) << read.error().message();
    return read.error().message();
  }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "config.json";
};

TEST_F(TrustOnDisk, RefusesWhatAnotherAccountCanChange) {
  const uid_t other = testing::unused_account_id();
  const std::string shown = file_.string() + " ";

  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  EXPECT_EQ(refusal(), "");

  ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
  EXPECT_EQ(refusal(), shown + "can be written by every account");

  ASSERT_EQ(::chmod(file_.c_str(), 0664), 0);
  const group* lab = ::getgrnam("users");
  ASSERT_NE(lab, nullptr);
  ASSERT_EQ(::chown(file_.c_str(), 0, lab->gr_gid), 0);
  EXPECT_EQ(refusal(), shown + "can be written by the group users");
  ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  EXPECT_EQ(refusal(), "");

  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file_.c_str(), other, other), 0);
  EXPECT_EQ(refusal(), shown + "belongs to another account (" + std::to_string(other) + ")");
}

TEST_F(TrustOnDisk, ChecksTheFileThatALinkLeadsTo) {
  const uid_t other = testing::unused_account_id();
  const auto target = dir_.path() / "elsewhere.json";
  ASSERT_TRUE(write_atomic(target, "{}"));
  ASSERT_EQ(::chown(target.c_str(), other, other), 0);
  std::filesystem::remove(file_);
  std::filesystem::create_symlink(target, file_);
  EXPECT_NE(refusal().find("belongs to another account"), std::string::npos);
}

TEST_F(TrustOnDisk, FoldersByTheirOwnerAndWhoMayRenameTheirEntries) {
  const uid_t other = testing::unused_account_id();
  const auto folder = dir_.path() / "data";
  std::filesystem::create_directory(folder);
  struct Case {
    uid_t uid;
    mode_t mode;
    std::optional<Outsider::Kind> expected;
  } cases[] = {
      {0, 0700, std::nullopt},
      {0, 01777, std::nullopt},
      {0, 0777, Outsider::Kind::Everyone},
      {other, 0700, Outsider::Kind::Owner},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(folder.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto outsider = folder_outsider(folder, trusted_accounts(), Judged::WayFolder);
    ASSERT_TRUE(outsider) << outsider.error().message();
    EXPECT_EQ(*outsider ? std::optional((*outsider)->kind) : std::nullopt, c.expected) << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace vi::platform
