// Who owns the data folder, what lies in it and the folders and links on the
// way to it: the install hands the folder to the service's account, so
// nothing of another account may be in it or lead to it (Linux, as root:
// only root gives files to other accounts).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string_view>

#include "base/text.h"
#include "service/service_install.h"
#include "testing/acl.h"
#include "testing/fake_service_manager.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

// An account that does not exist here: another user's files.
const uid_t kOther = testing::unused_account_id();
const std::string kOtherWords = "belongs to another account (" + std::to_string(kOther) + ")";

// A group that does not exist here either, shown by its number.
gid_t unused_group_id() {
  for (gid_t gid = 4242;; ++gid) {
    if (::getgrgid(gid) == nullptr) return gid;
  }
}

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
  static void own(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }

  fs::path folder(const std::string& name) {
    fs::path f = dir_ / name;
    fs::create_directories(f / "logs");
    return f;
  }

  static std::string check(const fs::path& folder) {
    auto r = check_data_folder(folder, "nobody");
    return r ? "" : r.error().chain();
  }

  testing::TempDir dir_{"vi-install-owners", testing::private_scratch_root()};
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
      {"another account's token", "token.bin", true, "holds token.bin, which " + kOtherWords},
      {"another account's log", logs / "agent-2025-01-01.log", true,
       "holds " + path_to_text(logs / "agent-2025-01-01.log") + ", which " + kOtherWords},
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
  EXPECT_EQ(check(g), refused(g, "holds logs, which " + kOtherWords));
}

// Settings, a code or a token that another account may write are never
// adopted: the install refuses before anything changes, naming the file, and
// the code given to it is not saved (the agent would send it to the server
// that such settings name).
TEST_F(DataFolderOwners, TheInstallAdoptsNothingThatAnotherAccountMayWrite) {
  AgentConfig planted;
  planted.server = "https://elsewhere.example.org";
  const std::string planted_text = *config_text(planted);
  struct Case {
    fs::path name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"config.json", 0, 0, 0666, "can be written by every account"},
      {"config.json", 0, unused_group_id(), 0660, "can be written by the group " + std::to_string(unused_group_id())},
      {"pending-enrolment.json", 0, 0, 0666, "can be written by every account"},
      {"token.bin", 0, 0, 0622, "can be written by every account"},
      {"logs", 0, 0, 01777, "can be written by every account"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(path_to_text(c.name) + " " + c.why);
    const fs::path f = folder("adopt-" + std::to_string(n++));
    testing::write_bytes(f / "config.json", planted_text);
    if (c.name != "config.json" && c.name != "logs") testing::write_bytes(f / c.name, "x");
    own(f / c.name, c.owner, c.group, c.mode);
    testing::FakeServiceManager manager;
    ServiceInstallOptions options{"/opt/vi/vestrana-instrument", f, "nobody", std::nullopt, std::nullopt, "CODE-1"};
    auto installed = install_service(manager, options);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(), refused(f, "holds " + path_to_text(c.name) + ", which " + c.why));
    EXPECT_FALSE(manager.created.has_value()) << "no service";
    EXPECT_EQ(testing::read_bytes(f / "config.json"), planted_text);
    EXPECT_FALSE(fs::exists(f / "pending-enrolment.json") && c.name != "pending-enrolment.json") << "no code saved";
    EXPECT_EQ(testing::mode_of(f / c.name), c.mode) << "nothing changed";
  }
}

TEST_F(DataFolderOwners, TheFolderItselfAndTheFolderItLiesIn) {
  // Another account's folder, existing or to be made in its folder.
  const fs::path theirs = folder("theirs");
  own(theirs, kOther);
  const std::string other = "belongs to another account (" + std::to_string(kOther) + ")";
  EXPECT_EQ(check(theirs), refused(theirs, other));
  EXPECT_EQ(check(theirs / "data"), refused(theirs / "data", "lies in " + path_to_text(theirs) + ", which " + other));
  EXPECT_EQ(check(theirs / "more" / "data"),
            refused(theirs / "more" / "data", "lies in " + path_to_text(theirs) + ", which " + other));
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

// Whoever can rename an entry of a folder on the way can move the data
// folder away and put a folder of his own, with his settings, in its place;
// so can whoever makes a folder first in /tmp after a restart. Every folder
// on the way, however far up, and the folder itself, existing or to be
// made, is refused when another account than root and the service's can.
TEST_F(DataFolderOwners, EveryFolderOnTheWayIsOneThatNoOtherAccountControls) {
  const gid_t lab = unused_group_id();
  const std::string by_lab = "can be written by the group " + std::to_string(lab);
  const std::string by_all = "can be written by every account";
  auto lies_in = [](const fs::path& f, const std::string& why) { return "lies in " + path_to_text(f) + ", which " + why; };
  struct Case {
    const char* what;
    std::function<void(const fs::path& base)> make;  // the folders below `base`
    fs::path data;                                   // relative to `base`
    std::function<std::string(const fs::path& base)> why;  // "" when accepted
  };
  constexpr std::uint16_t kRwx = platform::kAclRead | platform::kAclWrite | platform::kAclExecute;
  const std::optional<std::string> no_lists = testing::acls_unavailable(dir_.path());
  // An access list of the mode's entries and `named`, where lists are kept.
  auto set_list = [&](const fs::path& f, const std::vector<platform::AclEntry>& named, std::uint16_t mask) {
    if (no_lists) return;
    auto set = testing::set_acl(f, testing::acl_list(testing::mode_of(f), named, mask));
    ASSERT_TRUE(set) << set.error().chain();
  };
  // b/tmp (like /tmp) holding root's link to b/{target}, and the words for a
  // way through it.
  auto link_in_tmp = [](fs::path target) {
    return [target](const fs::path& b) {
      fs::create_directories(b / "tmp");
      fs::create_directories(b / target);
      own(b / "tmp", 0, 0, 01777);
      fs::create_directory_symlink(b / target, b / "tmp" / "link");
    };
  };
  auto through_link_in_tmp = [](const fs::path& b) {
    return "is reached through " + path_to_text(b / "tmp" / "link") + ", a link directly in " +
           path_to_text(b / "tmp") + ", which every account can write";
  };
  const Case cases[] = {
      {"root's folders", [](const fs::path& b) { fs::create_directories(b / "srv"); }, "srv/vestrana",
       [](const fs::path&) { return std::string(); }},
      {"/srv/lab, root:lab 2775",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab");
         own(b / "lab", 0, lab, 02775);
       },
       "lab/vestrana", [&](const fs::path& b) { return lies_in(b / "lab", by_lab); }},
      {"the same, the data folder there already",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab" / "vestrana");
         own(b / "lab", 0, lab, 02775);
       },
       "lab/vestrana", [&](const fs::path& b) { return lies_in(b / "lab", by_lab); }},
      // /srv/lab root:root with `user:5101:rwx` (ls shows drwxrwxr-x+): the
      // mode's group bits are the list's mask, and 5101 may rename.
      {"root's folder that its access list lets another account write",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab");
         own(b / "lab", 0, 0, 0755);
         set_list(b / "lab", {{platform::kAclUser, kRwx, kOther}}, kRwx);
       },
       "lab/vestrana",
       [&](const fs::path& b) { return lies_in(b / "lab", "can be written by " + std::to_string(kOther)); }},
      {"the same access list entry, masked off",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab");
         own(b / "lab", 0, 0, 0755);
         set_list(b / "lab", {{platform::kAclUser, kRwx, kOther}}, platform::kAclRead | platform::kAclExecute);
       },
       "lab/vestrana", [](const fs::path&) { return std::string(); }},
      {"the data folder itself, root's, another account's by its access list",
       [&](const fs::path& b) {
         fs::create_directories(b / "vi");
         own(b / "vi", 0, 0, 0700);
         set_list(b / "vi", {{platform::kAclUser, kRwx, kOther}}, kRwx);
       },
       "vi", [&](const fs::path&) { return "can be written by " + std::to_string(kOther); }},
      {"group-writable for root's group", [](const fs::path& b) {
         fs::create_directories(b / "adm");
         own(b / "adm", 0, 0, 02775);
       },
       "adm/vestrana", [](const fs::path&) { return std::string(); }},
      {"world-writable without the sticky bit",
       [](const fs::path& b) {
         fs::create_directories(b / "pub");
         own(b / "pub", 0, 0, 0777);
       },
       "pub/vestrana", [&](const fs::path& b) { return lies_in(b / "pub", by_all); }},
      {"another account's folder higher up (/srv/grp/a/b/vi)",
       [](const fs::path& b) {
         fs::create_directories(b / "grp" / "a" / "b");
         for (const fs::path& f : {b / "grp", b / "grp" / "a", b / "grp" / "a" / "b"}) own(f, kOther, kOther, 0755);
       },
       "grp/a/b/vi",
       [&](const fs::path& b) {
         return lies_in(b / "grp", "belongs to another account (" + std::to_string(kOther) + ")");
       }},
      {"the data folder itself group-writable",
       [&](const fs::path& b) {
         fs::create_directories(b / "shared");
         own(b / "shared", 0, lab, 02770);
       },
       "shared", [&](const fs::path&) { return by_lab; }},
      {"the data folder itself world-writable, sticky",
       [](const fs::path& b) {
         fs::create_directories(b / "drop");
         own(b / "drop", 0, 0, 01777);
       },
       "drop", [&](const fs::path&) { return by_all; }},
      // Emptied at a restart, after which anyone may make the folder first.
      {"a new folder directly in a folder like /tmp",
       [](const fs::path& b) {
         fs::create_directories(b / "tmp");
         own(b / "tmp", 0, 0, 01777);
       },
       "tmp/vestrana",
       [](const fs::path& b) { return "lies directly in " + path_to_text(b / "tmp") + ", which every account can write"; }},
      {"deeper below it",
       [](const fs::path& b) {
         fs::create_directories(b / "tmp" / "x");
         own(b / "tmp", 0, 0, 01777);
       },
       "tmp/x/vestrana",
       [](const fs::path& b) {
         return "lies in " + path_to_text(b / "tmp" / "x") + ", a folder directly in " + path_to_text(b / "tmp") +
                ", which every account can write";
       }},
      // A link there is gone with the rest, and anyone may then put his own
      // in its place: as for a folder there, whoever owns the link.
      {"root's link directly in a folder like /tmp", link_in_tmp("safe"), "tmp/link/vestrana", through_link_in_tmp},
      {"the data folder itself such a link", link_in_tmp("safe/vestrana"), "tmp/link", through_link_in_tmp},
      {"root's link in root's folder below such a folder",
       [](const fs::path& b) {
         fs::create_directories(b / "tmp" / "x");
         fs::create_directories(b / "safe");
         own(b / "tmp", 0, 0, 01777);
         fs::create_directory_symlink(b / "safe", b / "tmp" / "x" / "link");
       },
       "tmp/x/link/vestrana",
       [](const fs::path& b) {
         return "lies in " + path_to_text(b / "tmp" / "x") + ", a folder directly in " + path_to_text(b / "tmp") +
                ", which every account can write";
       }},
      // root's link is followed, but the folder that holds it is on the way
      // too: whoever may rename its entries may put another in its place.
      {"root's link in a group-writable folder",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab");
         fs::create_directories(b / "safe");
         fs::create_directory_symlink(b / "safe", b / "lab" / "link");
         own(b / "lab", 0, lab, 02775);
       },
       "lab/link/vestrana", [&](const fs::path& b) { return lies_in(b / "lab", by_lab); }},
      {"root's link to a group-writable folder",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab");
         fs::create_directories(b / "srv");
         fs::create_directory_symlink(b / "lab", b / "srv" / "link");
         own(b / "lab", 0, lab, 02775);
       },
       "srv/link/vestrana", [&](const fs::path& b) { return lies_in(b / "lab", by_lab); }},
      {"a link inside a link's target",
       [&](const fs::path& b) {
         fs::create_directories(b / "lab" / "inner");
         fs::create_directories(b / "safe");
         fs::create_directory_symlink(b / "safe", b / "lab" / "inner" / "to-safe");
         fs::create_directory_symlink(b / "lab" / "inner" / "to-safe", b / "outer");
         own(b / "lab", 0, lab, 02775);
       },
       "outer/vestrana", [&](const fs::path& b) { return lies_in(b / "lab", by_lab); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = dir_ / ("way-" + std::to_string(n++));
    fs::create_directories(base);
    c.make(base);
    const fs::path data = base / c.data;
    if (no_lists && std::string_view(c.what).find("access list") != std::string_view::npos) {
      std::printf("skipped \"%s\": %s\n", c.what, no_lists->c_str());
      continue;
    }
    const std::string why = c.why(base);
    std::string expected;
    if (!why.empty()) {
      const fs::path real = fs::weakly_canonical(data);
      expected = "the data folder " + path_to_text(data) +
                 (fs::exists(data) && real != data ? " (really " + path_to_text(real) + ")" : "") + " " + why +
                 "; give the service a folder of its own";
    }
    EXPECT_EQ(check(data), expected) << c.what;
  }

  // A group of the owner's own (its name, no other member) is the owner's.
  passwd* daemon = ::getpwnam("daemon");
  group* own_group = daemon != nullptr ? ::getgrgid(daemon->pw_gid) : nullptr;
  if (own_group == nullptr || std::string(own_group->gr_name) != daemon->pw_name ||
      (own_group->gr_mem != nullptr && own_group->gr_mem[0] != nullptr)) {
    GTEST_SKIP() << "no account daemon with a private group of its own here";
  }
  const fs::path home = dir_ / "daemon-home";
  fs::create_directories(home);
  own(home, daemon->pw_uid, daemon->pw_gid, 02775);
  auto r = check_data_folder(home / "vestrana", "daemon");
  EXPECT_TRUE(r) << r.error().chain();
}

}  // namespace
}  // namespace vi
