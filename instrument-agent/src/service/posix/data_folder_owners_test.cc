// Who owns the data folder, what lies in it and the folders and links on the
// way to it: the install hands the folder to the service's account, so
// nothing of another account may be in it or lead to it (Linux, as root:
// only root gives files to other accounts).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/text.h"
#include "service/service_install.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

// An account that does not exist here: another user's files.
constexpr uid_t kOther = 4242;

std::string refused(const fs::path& folder, const std::string& why) {
  return "the data folder " + path_to_text(folder) + " " + why + "; give the service a folder of its own";
}

class DataFolderOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other accounts";
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    account_ = pw->pw_uid;
  }

  static void own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

  fs::path folder(const std::string& name) {
    fs::path f = dir_ / name;
    fs::create_directories(f / "logs");
    return f;
  }

  static std::string check(const fs::path& folder) {
    auto r = check_data_folder(folder, "nobody");
    return r ? "" : r.error().chain();
  }

  testing::TempDir dir_{"vi-install-owners"};
  uid_t account_ = 0;
};

TEST_F(DataFolderOwners, EntriesOfAnotherAccountAreRefused) {
  const fs::path logs = "logs";
  struct Case {
    const char* what;
    fs::path entry;   // made as a file, owned by `owner`
    bool other;       // owned by another account (else by the service's)
    std::string why;  // "" when accepted
  } cases[] = {
      {"the service's own files", "token.bin", false, ""},
      {"the service's own log", logs / "agent-2025-01-01.log", false, ""},
      {"another account's token", "token.bin", true, "holds token.bin, which belongs to another account"},
      {"another account's log", logs / "agent-2025-01-01.log", true,
       "holds " + path_to_text(logs / "agent-2025-01-01.log") + ", which belongs to another account"},
      {"another account's note in logs", logs / "readme.txt", true,
       "holds " + path_to_text(logs / "readme.txt") + ", which is not the agent's"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path f = folder(std::to_string(n++));
    testing::write_bytes(f / c.entry, "x");
    own(f / c.entry, c.other ? kOther : account_);
    EXPECT_EQ(check(f), c.why.empty() ? "" : refused(f, c.why)) << c.what;
  }
  // root's and the service's folder and logs are its own.
  const fs::path f = folder("owned");
  own(f, account_);
  own(f / "logs", account_);
  EXPECT_EQ(check(f), "");
  const fs::path g = folder("other-logs");
  own(g / "logs", kOther);
  EXPECT_EQ(check(g), refused(g, "holds logs, which belongs to another account"));
}

TEST_F(DataFolderOwners, TheFolderItselfAndTheFolderItLiesIn) {
  // Another account's folder, existing or to be made in its folder.
  const fs::path theirs = folder("theirs");
  own(theirs, kOther);
  EXPECT_EQ(check(theirs), refused(theirs, "belongs to another account"));
  EXPECT_EQ(check(theirs / "data"),
            refused(theirs / "data", "lies in " + path_to_text(theirs) + ", which another account owns"));
  EXPECT_EQ(check(theirs / "more" / "data"),
            refused(theirs / "more" / "data", "lies in " + path_to_text(theirs) + ", which another account owns"));
  // In the service's own folder (its home, say): its to have.
  const fs::path home = folder("home");
  own(home, account_);
  EXPECT_EQ(check(home / "vestrana-instrument"), "");
  fs::create_directories(home / "vestrana-instrument");
  own(home / "vestrana-instrument", account_);
  EXPECT_EQ(check(home / "vestrana-instrument"), "");
}

TEST_F(DataFolderOwners, TheWayNeverLeadsFromAnotherAccountsFolderIntoOneItDoesNotOwn) {
  // root's folder inside another account's: it could put anything there.
  const fs::path other = folder("other");
  own(other, kOther);
  fs::create_directories(other / "data");
  EXPECT_EQ(check(other / "data"), refused(other / "data", "is reached from " + path_to_text(other) +
                                                               ", which another account controls, into " +
                                                               path_to_text(other / "data") + ", which it does not"));
  // The service's folder inside another account's.
  own(other / "data", account_);
  EXPECT_EQ(check(other / "data"), refused(other / "data", "is reached from " + path_to_text(other) +
                                                               ", which another account controls, into " +
                                                               path_to_text(other / "data") + ", which it does not"));
  // Another account's link, wherever it leads: not followed.
  fs::create_directories(dir_ / "target");
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  own(dir_ / "link", kOther);
  EXPECT_EQ(check(dir_ / "link"), refused(dir_ / "link", "is reached through " + path_to_text(dir_ / "link") +
                                                             ", a link that another account owns"));
  EXPECT_EQ(check(dir_ / "link" / "data"),
            refused(dir_ / "link" / "data",
                    "is reached through " + path_to_text(dir_ / "link") + ", a link that another account owns"));
  // root's link is followed.
  own(dir_ / "link", 0);
  EXPECT_EQ(check(dir_ / "link" / "data"), "");
}

}  // namespace
}  // namespace vi
