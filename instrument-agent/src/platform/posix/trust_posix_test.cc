// The trust rule on real files (Linux, as root: only root gives files to
// other accounts), their access control lists included, and on an account
// database of the test's own in a mount namespace of its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/trust.h"
#include "testing/acl.h"
#include "testing/helper_process.h"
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
  const std::optional<std::string> no_acls = testing::acls_unavailable(dir_.path());
  const std::vector<AclEntry> other_writes = {{kAclUser, kAclRead | kAclWrite | kAclExecute, other}};
  constexpr std::uint16_t kRwx = kAclRead | kAclWrite | kAclExecute;
  struct Case {
    uid_t uid;
    mode_t mode;
    std::vector<AclEntry> named;  // an access list of these entries and a mask of rwx
    Judged judged;
    std::optional<Outsider::Kind> expected;
  } cases[] = {
      {0, 0700, {}, Judged::WayFolder, std::nullopt},
      {0, 01777, {}, Judged::WayFolder, std::nullopt},
      {0, 0777, {}, Judged::WayFolder, Outsider::Kind::Everyone},
      {other, 0700, {}, Judged::WayFolder, Outsider::Kind::Owner},
      // The program's own folder: nobody else may add anything to it.
      {0, 0700, {}, Judged::OwnFolder, std::nullopt},
      {0, 01777, {}, Judged::OwnFolder, Outsider::Kind::Everyone},
      // A data folder of root's alone by its mode, that the list opens.
      {0, 0700, other_writes, Judged::OwnFolder, Outsider::Kind::Rule},
      {0, 0755, other_writes, Judged::WayFolder, Outsider::Kind::Rule},
      {0, 0755, {{kAclUser, kAclRead | kAclExecute, other}}, Judged::WayFolder, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto folder = dir_.path() / ("data-" + std::to_string(n++));
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (!c.named.empty()) {
      if (no_acls) {
        std::printf("skipped a case with an access list: %s\n", no_acls->c_str());
        continue;
      }
      auto set = testing::set_acl(folder, testing::acl_list(c.mode, c.named, kRwx));
      ASSERT_TRUE(set) << set.error().chain();
    }
    auto outsider = folder_outsider(folder, trusted_accounts(), c.judged);
    ASSERT_TRUE(outsider) << outsider.error().chain();
    EXPECT_EQ(*outsider ? std::optional((*outsider)->kind) : std::nullopt, c.expected)
        << std::oct << c.mode << " " << n;
    if (c.expected == Outsider::Kind::Rule) {
      EXPECT_EQ((*outsider)->name, std::to_string(other));
    }
  }
}

// With an access control list the mode's group bits are its mask: who may
// write is what each entry gives, through the mask.
TEST_F(TrustOnDisk, RefusesWhatAnAccessListLetsAnotherAccountWrite) {
  if (auto why = testing::acls_unavailable(dir_.path())) GTEST_SKIP() << *why;
  const uid_t other = testing::unused_account_id();
  const group* users = ::getgrnam("users");
  ASSERT_NE(users, nullptr);
  const std::string shown = file_.string() + " ";
  constexpr std::uint16_t kRw = kAclRead | kAclWrite, kR = kAclRead;
  struct Case {
    const char* what;
    gid_t gid;
    std::vector<AclEntry> named;
    std::uint16_t group, mask;  // the group's own entry and the mask
    std::string refusal;        // "" when it is read
  } cases[] = {
      {"another account may write", 0, {{kAclUser, kRw, other}}, kR, kRw,
       shown + "can be written by " + std::to_string(other)},
      {"the same, masked off", 0, {{kAclUser, kRw, other}}, kR, 0, ""},
      {"another account may read", 0, {{kAclUser, kR, other}}, kR, kR, ""},
      {"the agent's own account may write", 0, {{kAclUser, kRw, ::geteuid()}}, kR, kRw, ""},
      {"a shared group may write", 0, {{kAclGroup, kRw, users->gr_gid}}, kR, kRw,
       shown + "can be written by the group users"},
      {"root's group may write", 0, {{kAclGroup, kRw, 0}}, kR, kRw, ""},
      // The mask shows as the group's write bit; the group itself may only read.
      {"the file's shared group may read, the mask lets more through", users->gr_gid, {{kAclUser, kRw, 0}}, kR, kRw,
       ""},
      {"the file's shared group may write through its own entry", users->gr_gid, {}, kRw, kRw,
       shown + "can be written by the group users"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file_);
    ASSERT_TRUE(write_atomic(file_, "{}"));
    ASSERT_EQ(::chown(file_.c_str(), 0, c.gid), 0);
    auto set = testing::set_acl(file_, testing::acl_list(0600 | c.group << 3, c.named, c.mask));
    ASSERT_TRUE(set) << set.error().chain();
    EXPECT_EQ(refusal(), c.refusal) << c.what;
  }
}

// A group named as its owner, with no other member listed, is not the
// owner's own once another account has it as its primary group: shown on an
// account database of the test's own, bound over /etc/passwd and /etc/group
// in a mount namespace of a helper process's own.
constexpr const char* kAccountsFolder = "VI_TRUST_ACCOUNTS_FOLDER";
constexpr int kNoNamespace = 77;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fclose(f), 0);
}

void bind(const std::filesystem::path& from, const char* to) {
  ASSERT_EQ(::mount(from.c_str(), to, nullptr, MS_BIND, nullptr), 0) << to << ": " << std::strerror(errno);
}

VI_HELPER_PROCESS(TrustOwnGroupInAnAccountDatabaseOfItsOwn) {
  const auto folder_text = env_text(kAccountsFolder);
  ASSERT_TRUE(folder_text) << "run by TrustOwnGroup tests only";
  const std::filesystem::path folder = path_from_text(*folder_text);
  if (::unshare(CLONE_NEWNS) != 0) {
    std::printf("unshare(CLONE_NEWNS): %s\n", std::strerror(errno));
    std::fflush(stdout);
    std::_Exit(kNoNamespace);
  }
  // Private from the root down: nothing bound here reaches the machine's.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // No cache of the machine's database answers in place of the files.
  for (const char* cache : {"/run/nscd", "/var/run/nscd"}) {
    if (::access(cache, F_OK) == 0) {
      ASSERT_EQ(::mount("none", cache, "tmpfs", 0, "size=4k"), 0) << cache;
    }
  }
  constexpr uid_t kAgent = 4301, kIntruder = 4302;
  const std::string agent = std::to_string(kAgent);
  const std::string accounts = "root:x:0:0:root:/root:/bin/sh\nviagent:x:" + agent + ":" + agent +
                               "::/nonexistent:/usr/sbin/nologin\n";
  write_text(folder / "passwd", accounts);
  write_text(folder / "passwd-intruder", accounts + "intruder:x:" + std::to_string(kIntruder) + ":" + agent +
                                             "::/nonexistent:/usr/sbin/nologin\n");
  write_text(folder / "group", "root:x:0:\nviagent:x:" + agent + ":\n");
  bind(folder / "passwd", "/etc/passwd");
  bind(folder / "group", "/etc/group");

  // The service's settings, viagent:viagent 0660.
  const std::filesystem::path file = folder / "config.json";
  ASSERT_TRUE(write_atomic(file, "{}"));
  ASSERT_EQ(::chown(file.c_str(), kAgent, kAgent), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  const TrustedAccounts trusted{{"0", agent}};
  auto own = read_trusted_file(file, trusted);
  EXPECT_TRUE(own) << own.error().chain();

  bind(folder / "passwd-intruder", "/etc/passwd");
  auto theirs = read_trusted_file(file, trusted);
  ASSERT_FALSE(theirs) << "taken although intruder's primary group is viagent";
  EXPECT_EQ(theirs.error().message(), file.string() + " can be written by the group viagent");
  EXPECT_NE(theirs.error().find<UntrustedPath>(), nullptr);

  // Nor once a second entry of the group database gives its number to
  // another name with the intruder as a member (groupadd -o): the intruder
  // then holds the group, though a lookup by number shows only viagent.
  bind(folder / "passwd", "/etc/passwd");
  write_text(folder / "group-shared", "root:x:0:\nviagent:x:" + agent + ":\nlab:x:" + agent + ":intruder\n");
  bind(folder / "group-shared", "/etc/group");
  auto shared = read_trusted_file(file, trusted);
  ASSERT_FALSE(shared) << "taken although intruder is a member of viagent's number under another name";
  EXPECT_EQ(shared.error().message(), file.string() + " can be written by the group viagent");
}

TEST(TrustOwnGroup, IsNotTheOwnersOnceAnotherAccountHasItAsItsPrimaryGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes a mount namespace and gives files to other accounts";
  testing::TempDir dir("vi-trust-accounts");
  auto run = testing::run_helper_process("TrustOwnGroupInAnAccountDatabaseOfItsOwn",
                                         {{kAccountsFolder, path_to_text(dir.path())}});
  ASSERT_TRUE(run) << run.error().chain();
  if (run->exit_code == kNoNamespace) GTEST_SKIP() << "no mount namespace of a test's own here: " << run->out;
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
}

}  // namespace
}  // namespace vi::platform
