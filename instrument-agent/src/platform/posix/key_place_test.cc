/*
 * Tests choose_key_place and home_can_hold_key against files in temporary folders, and, as root
 * only, prepare_key_place with the system key folder pointed at a scratch folder. The root fixture
 * saves the real system key folder in SetUp and puts it back in TearDown, so tests that point it
 * elsewhere leave no trace. The last test runs a helper process that becomes nobody: before the
 * folder is prepared, encryption must fail with a message naming the folder; after, a key must
 * appear there with mode 0600.
 */
#include "platform/posix/key_place.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/user.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

// Gives the owner's name and permission bits, e.g. "nobody 0700". lstat makes a link report itself
// rather than its target, a missing path gives "missing" and an owner without a name in the
// password database gives "?".
std::string owner_and_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  passwd* owner = getpwuid(st.st_uid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::string(owner != nullptr ? owner->pw_name : "?") + " " + mode;
}

// An existing key wins, the home's first; a new one goes to a home of the
// account's own, else to the system key folder.
TEST(ChooseKeyPlace, AnExistingKeyWinsThenAHomeOfItsOwnThenTheSystemFolder) {
  testing::TempDir dir("vi-key-place");
  const fs::path home_key = dir / "home" / "protect.key";
  const fs::path system_key = dir / "system" / "protect.key";
  const KeyPlace home{home_key, true}, system{system_key, false};
  // Each case sets which keys exist and whether the home can hold one. E.g. {false, true, true,
  // system}: no home key but a system key exists, so the existing system key wins over a new one
  // in a home that could hold it.
  struct Case {
    bool home_key_exists;
    bool system_key_exists;
    bool home_can_hold;
    KeyPlace chosen;
  } cases[] = {
      {false, false, true, home},   {false, false, false, system}, {true, false, false, home},
      {true, true, false, home},    {false, true, true, system},   {true, true, true, home},
  };
  for (const auto& c : cases) {
    // Both folders are made afresh for each case, so a key written for an earlier case cannot
    // decide a later one.
    fs::remove_all(dir / "home");
    fs::remove_all(dir / "system");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "system");
    if (c.home_key_exists) testing::write_bytes(home_key, "k");
    if (c.system_key_exists) testing::write_bytes(system_key, "k");
    auto chosen = choose_key_place(home_key, c.home_can_hold, system_key);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, c.chosen) << c.home_key_exists << c.system_key_exists << c.home_can_hold;
  }
  // Without an entry in the password database an account has no system place:
  // only its home, wherever that is.
  EXPECT_EQ(choose_key_place(home_key, false, std::nullopt), home);
  EXPECT_EQ(choose_key_place(std::nullopt, false, system_key), system);
  EXPECT_EQ(choose_key_place(std::nullopt, false, std::nullopt), std::nullopt);
}

TEST(HomeCanHoldKey, OnlyAFolderOfTheAccountsOwnThatItCanWrite) {
  testing::TempDir dir("vi-key-home");
  const uid_t me = ::geteuid();
  fs::create_directories(dir / "home");
  testing::write_bytes(dir / "file", "");
  EXPECT_TRUE(home_can_hold_key(dir / "home", me));
  // The folder belongs to me, so for me + 1 it fails on ownership alone.
  EXPECT_FALSE(home_can_hold_key(dir / "home", me + 1)) << "another account's home";
  EXPECT_FALSE(home_can_hold_key(dir / "nonexistent", me));
  EXPECT_FALSE(home_can_hold_key(dir / "file", me));
  EXPECT_FALSE(home_can_hold_key("", me));
  // Read and search only: the folder is still its owner's, but the owner cannot write it.
  fs::permissions(dir / "home", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(home_can_hold_key(dir / "home", me)) << "not writable by its owner";
  fs::permissions(dir / "home", fs::perms::owner_all);
}

// What `service install` does for the account, as root, with the system key
// folder in a scratch folder.
class PrepareKeyPlace : public ::testing::Test {
 protected:
  // Only root can make a folder owned by another account, so everything else is skipped. saved_
  // keeps the real system key folder for TearDown.
  void SetUp() override {
    if (!running_as_superuser()) GTEST_SKIP() << "only root makes another account's key folder";
    ASSERT_NE(getpwnam("nobody"), nullptr);
    saved_ = system_key_folder();
    // Group and others need search permission on the scratch folder for nobody to reach .keys
    // below it.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    set_system_key_folder(keys_);
  }
  void TearDown() override {
    // saved_ stays empty when SetUp skipped before saving, and then nothing is put back.
    if (!saved_.empty()) set_system_key_folder(saved_);
  }

  testing::TempDir scratch_{"vi-key-prepare"};
  fs::path keys_ = scratch_ / ".keys";
  fs::path saved_;
};

TEST_F(PrepareKeyPlace, AnAccountWithoutAHomeOfItsOwnGetsItsFolder) {
  ASSERT_TRUE(prepare_key_place("nobody"));  // home /nonexistent
  // The shared folder is root's with 0711, so each account can pass through to its own folder but
  // cannot list the others'; each account's folder is its own with 0700.
  EXPECT_EQ(owner_and_mode(keys_), "root 0711");
  EXPECT_EQ(owner_and_mode(keys_ / "nobody"), "nobody 0700");
  passwd* daemon = getpwnam("daemon");  // home /usr/sbin, root's
  // daemon is only tried where it exists and its home cannot hold a key.
  if (daemon != nullptr && !home_can_hold_key(daemon->pw_dir, daemon->pw_uid)) {
    ASSERT_TRUE(prepare_key_place("daemon"));
    EXPECT_EQ(owner_and_mode(keys_ / "daemon"), "daemon 0700");
  }
  // Root's home is its own: its key goes there and nothing is made.
  passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  if (home_can_hold_key(root->pw_dir, 0)) {
    ASSERT_TRUE(prepare_key_place(root->pw_name));
    EXPECT_FALSE(fs::exists(keys_ / root->pw_name));
  }

  // Again: nothing changes. A folder left with another owner or mode is the
  // account's again.
  ASSERT_TRUE(prepare_key_place("nobody"));
  // The folder is handed to root with mode 0705 by hand; the next call must make it nobody's with
  // 0700 again.
  ASSERT_EQ(::chown((keys_ / "nobody").c_str(), 0, 0), 0);
  fs::permissions(keys_ / "nobody", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(prepare_key_place("nobody"));
  EXPECT_EQ(owner_and_mode(keys_ / "nobody"), "nobody 0700");
}

TEST_F(PrepareKeyPlace, ALinkInThePlaceOfTheFolderIsRefusedAndNotFollowed) {
  fs::create_directories(keys_);
  fs::create_directories(scratch_ / "elsewhere");
  // The account's folder is a link to another folder; the call must fail and leave the target's
  // owner and mode as they were.
  fs::create_directory_symlink(scratch_ / "elsewhere", keys_ / "nobody");
  const std::string before = owner_and_mode(scratch_ / "elsewhere");
  auto r = prepare_key_place("nobody");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "make the key folder " + path_to_text(keys_ / "nobody") + " for nobody");
  EXPECT_EQ(owner_and_mode(scratch_ / "elsewhere"), before);
}

TEST_F(PrepareKeyPlace, FailuresNameTheAccountAndTheFolder) {
  auto unknown = prepare_key_place("vi-no-such-user");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "there is no user vi-no-such-user on this computer");

  testing::write_bytes(scratch_ / "file", "");
  // A regular file in the path makes creating the folder fail with ENOTDIR, and the message
  // carries the account, the folder and the system error.
  set_system_key_folder(scratch_ / "file" / ".keys");
  auto blocked = prepare_key_place("nobody");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain(), "make the key folder " + path_to_text(scratch_ / "file" / ".keys") +
                                         " for nobody: Not a directory (os error 20)");
}

// These variables carry the key folder and whether it was prepared from the test into the helper
// process.
constexpr const char* kKeysVar = "VI_KEY_PLACE_KEYS";
constexpr const char* kPreparedVar = "VI_KEY_PLACE_PREPARED";

// As `nobody`, whose home (/nonexistent) cannot hold a key.
VI_HELPER_PROCESS(KeyPlaceAsNobody) {
  const auto keys = env_text(kKeysVar);
  ASSERT_TRUE(keys) << "run by the key place tests only";
  // "1" means prepare_key_place has already made the account's folder.
  const bool prepared = env_text(kPreparedVar) == "1";
  // Becoming nobody needs root, which the fixture checks before any test that starts this helper;
  // clearing the key file override makes the key's place be worked out for nobody itself.
  ASSERT_TRUE(become_user("nobody"));
  set_protect_key_file({});  // the account's own place, not the tests' key file
  set_system_key_folder(path_from_text(*keys));
  const fs::path key = path_from_text(*keys) / "nobody" / "protect.key";
  EXPECT_EQ(protect_key_file(), key);
  auto blob = dpapi_protect("token", "entropy");
  // Unprepared, nobody cannot create its folder under .keys, so both encryption and the protection
  // check must fail.
  if (!prepared) {
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().chain(),
              "could not encrypt the token with the key file " + path_to_text(key) +
                  ": the account has no home of its own that can hold the key, and its key folder " +
                  path_to_text(key.parent_path()) +
                  " is missing (`vestrana-instrument service install`, run as root, makes it): No such file or "
                  "directory (os error 2)");
    EXPECT_FALSE(check_protection());
    return;
  }
  ASSERT_TRUE(blob) << blob.error().chain();
  EXPECT_EQ(dpapi_unprotect(*blob, "entropy").value_or(""), "token");
}

TEST_F(PrepareKeyPlace, AnAccountWithoutAHomeKeepsItsKeyInItsFolder) {
  auto run_as_nobody = [&](bool prepared) {
    auto child = testing::run_helper_process("KeyPlaceAsNobody",
                                             {{kKeysVar, path_to_text(keys_)}, {kPreparedVar, prepared ? "1" : "0"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
  };
  // Not prepared by `service install`: the account cannot make its folder.
  fs::create_directories(keys_);
  // The shared folder is searchable by all but writable by root only, so nobody cannot make its
  // own folder there and none appears.
  fs::permissions(keys_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  run_as_nobody(false);
  EXPECT_FALSE(fs::exists(keys_ / "nobody"));

  ASSERT_TRUE(prepare_key_place("nobody"));
  run_as_nobody(true);
  // The key nobody made is its own, readable and writable by it alone.
  EXPECT_EQ(owner_and_mode(keys_ / "nobody" / "protect.key"), "nobody 0600");
}

}  // namespace
}  // namespace vi::platform
