// Links on the way to a watched folder (Linux): followed when a trusted
// account owns them, refused, naming the link, when another account does.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/file.h"
#include "platform/file_id.h"
#include "platform/reached_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

uid_t account_nobody_has(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

class ReachedFolderLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link another owner";
    fs::create_directories(tmp_ / "srv" / "x" / "deeper");
    testing::write_bytes(tmp_ / "srv" / "x" / "deeper" / "a.csv", "x");
    fs::create_directories(tmp_ / "secret");
    testing::write_bytes(tmp_ / "secret" / "protect.key", "key");
    fs::create_directories(tmp_ / "mnt");
  }

  // A link at `link` to `target`, owned by `owner`.
  void link(const fs::path& link, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  }

  testing::TempDir tmp_{"vi-reach-links"};
  const uid_t trusted_user_ = account_nobody_has(4242);
  const uid_t other_ = account_nobody_has(trusted_user_ + 1);
  // Root, and the account that runs the agent (one that this machine does
  // not know, so that it is neither root nor this process's).
  const TrustedAccounts trusted_{{"0", std::to_string(trusted_user_)}};
};

TEST_F(ReachedFolderLinks, LinksOfTrustedAccountsAreFollowed) {
  const auto target = file_id(tmp_ / "srv" / "x");
  ASSERT_TRUE(target);
  struct Case {
    const char* what;
    fs::path link;
    fs::path target;
    uid_t owner;
  };
  const Case cases[] = {
      {"root's link, absolute", tmp_ / "mnt" / "root-made", tmp_ / "srv" / "x", 0},
      {"the agent's account's link, relative", tmp_ / "mnt" / "own", fs::path("..") / "srv" / "x", trusted_user_},
      {"a link to a link", tmp_ / "mnt" / "twice", "root-made", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link(c.link, c.target, c.owner);
    auto held = reach_folder(c.link, trusted_);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->id(), *target);
    EXPECT_EQ(held->path(), c.link);
    auto file = InputFile::open_below(*held, "deeper/a.csv");
    EXPECT_TRUE(file) << file.error().message();
    // The real way: the folders where the target lies, not the link's.
    const auto srv = file_id(tmp_ / "srv");
    const auto mnt = file_id(tmp_ / "mnt");
    EXPECT_NE(std::find(held->way().begin(), held->way().end(), *srv), held->way().end());
    EXPECT_EQ(std::find(held->way().begin(), held->way().end(), *mnt), held->way().end());
  }
}

// The case: the folder that holds the watch folder is an ordinary
// user's, who puts a link in the watch folder's place (or in the place of a
// folder on its way) to what only the agent's account may read.
TEST_F(ReachedFolderLinks, ALinkOfAnotherAccountIsRefusedAndNamed) {
  fs::create_directories(tmp_ / "home" / "drop");
  struct Case {
    const char* what;
    fs::path link;    // made in place of a folder
    fs::path folder;  // the folder reached
  };
  const Case cases[] = {
      {"the watch folder itself", tmp_ / "home" / "drop", tmp_ / "home" / "drop"},
      {"a folder on its way", tmp_ / "home", tmp_ / "home" / "drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::rename(c.link, tmp_ / "aside");
    link(c.link, tmp_ / "secret", other_);
    auto held = reach_folder(c.folder, trusted_);
    ASSERT_FALSE(held);
    const LinkOfAnother* refused = link_of_another(held.error());
    ASSERT_NE(refused, nullptr) << held.error().message();
    EXPECT_EQ(refused->link, c.link);
    EXPECT_EQ(held.error().message(), path_to_text(c.folder) + " is reached through " + path_to_text(c.link) +
                                          ", a link that another account owns");
    // The same link, made by a trusted account, leads the way.
    ASSERT_EQ(::lchown(c.link.c_str(), trusted_user_, static_cast<gid_t>(-1)), 0);
    if (c.link == c.folder) {
      auto through = reach_folder(c.folder, trusted_);
      ASSERT_TRUE(through) << through.error().message();
      EXPECT_EQ(through->id(), *file_id(tmp_ / "secret"));
    }
    fs::remove(c.link);
    fs::rename(tmp_ / "aside", c.link);
  }
}

TEST_F(ReachedFolderLinks, ALoopOfLinksEnds) {
  link(tmp_ / "mnt" / "a", "b", 0);
  link(tmp_ / "mnt" / "b", "a", 0);
  auto held = reach_folder(tmp_ / "mnt" / "a", trusted_);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().os_code(), ELOOP) << held.error().message();
}

}  // namespace
}  // namespace vi::platform
