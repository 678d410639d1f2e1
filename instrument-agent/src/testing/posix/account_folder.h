#pragma once

// A folder that belongs to a service's account, for tests of what root
// writes into it, and the owner and mode of what ends up there.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace vi::testing {

inline uid_t owner_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A user id that no account on this machine has (the account of another user
// whose name this machine does not know), found at run time.
inline uid_t unused_account_id() {
  for (uid_t uid = 4242;; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

// Skips unless run as root; the folder belongs to "daemon" (or "nobody").
class AccountFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only files that root creates change owner";
    passwd* pw = getpwnam("daemon");
    if (pw == nullptr) pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    account_ = pw->pw_uid;
    ASSERT_EQ(::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  TempDir root_{"vi-owner"};
  std::filesystem::path folder_ = root_.path();
  uid_t account_ = 0;
};

}  // namespace vi::testing
