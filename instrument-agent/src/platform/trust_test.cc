/*
 * Checks how the agent decides who, besides its trusted accounts, could change a file or folder it
 * relies on. mode_outsider judges owner, group and mode bits, rules_outsider judges an owner plus
 * allow and deny rules, and acl_outsider judges entries that parse_posix_acl reads from raw bytes.
 * Each judgment returns the first outsider found, or nothing, and outsider_words turns that
 * outsider into text. The cases show how the Judged kind widens or narrows which rights count. A
 * final test writes a file in a temporary folder, then reads it back through read_trusted_file.
 */
#include "platform/trust.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/acl.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using Kind = Outsider::Kind;

// Trusted ids are passed as text, and the numeric uid and gid match them. That is why group 0
// counts as root's group and gives no outsider. The cases show that a write bit counts unless the
// account behind it is trusted, and that the sticky bit clears only a world-writable folder: a
// sticky file and a group-writable sticky folder still have outsiders.
TEST(TrustModeRule, WhoBesidesTheTrustedCanChangeIt) {
  const TrustedAccounts trusted{{"0", "1000"}};
  struct Case {
    const char* what;
    std::uint32_t uid, gid, mode;
    // own_group tells mode_outsider that the file's group holds no other account, so its write bit
    // is ignored even when the group id is not trusted, as the 1000/1000 0660 case shows.
    bool folder, own_group;
    std::optional<Kind> expected;
  } cases[] = {
      {"root's file", 0, 0, 0644, false, false, std::nullopt},
      {"the agent's private file", 1000, 1000, 0600, false, false, std::nullopt},
      {"another account's file", 1001, 1001, 0600, false, false, Kind::Owner},
      {"another account's folder", 1001, 0, 0755, true, false, Kind::Owner},
      {"group-writable for a shared group", 0, 50, 0664, false, false, Kind::Group},
      {"group-writable for root's group", 0, 0, 0775, true, false, std::nullopt},
      {"group-writable for the owner's own group", 1000, 1000, 0660, false, true, std::nullopt},
      {"a shared group that may only read", 1000, 50, 0640, false, false, std::nullopt},
      {"a lab folder, setgid and group-writable", 0, 50, 02775, true, false, Kind::Group},
      {"a world-writable file", 1000, 1000, 0666, false, true, Kind::Everyone},
      {"a world-writable file, sticky", 0, 0, 01666, false, false, Kind::Everyone},
      {"a world-writable folder", 0, 0, 0777, true, false, Kind::Everyone},
      {"a world-writable sticky folder", 0, 0, 01777, true, false, std::nullopt},
      {"a group-writable sticky folder", 0, 50, 01770, true, false, Kind::Group},
  };
  for (const Case& c : cases) {
    // A folder here is judged as a folder on the way to something else, not as one of the
    // program's own folders.
    EXPECT_EQ(mode_outsider(c.uid, c.gid, c.mode, c.folder ? Judged::WayFolder : Judged::File, trusted, c.own_group),
              c.expected)
        << c.what;
  }
}

// An AccessRules value is an owner identifier plus a rule list that may be absent. An absent list
// lets everyone in, while an empty one lets nobody in. An untrusted or empty owner is reported as
// Owner before any rule is looked at. Deny rules, inherit-only rules, the creator-owner template
// and the owner-rights identifier under a trusted owner never count, and only rights that can
// change the entry matter.
TEST(TrustAccessRules, WhoBesidesTheTrustedCanChangeIt) {
  const std::string system = "S-1-5-18", admins = "S-1-5-32-544", agent = "S-1-5-21-1-2-3-1001",
                    users = "S-1-5-32-545", bob = "S-1-5-21-1-2-3-1002";
  const TrustedAccounts trusted{{system, admins, agent}};
  // Bit masks for the rights each name gives, used as the mask of an allow rule.
  constexpr std::uint32_t kFull = 0x001F01FF, kModify = 0x001301BF, kReadExecute = 0x001200A9,
                          kAddFileAndFolder = 0x00000006, kDeleteChild = 0x40, kWriteDac = 0x00040000,
                          kDelete = 0x00010000, kGenericAll = 0x10000000, kGenericWrite = 0x40000000;
  // Builds an allow rule; inherit_only defaults to false, so the rule applies to the entry itself.
  auto allow = [](std::string sid, std::uint32_t mask, bool inherit_only = false) {
    return AccessRule{true, inherit_only, mask, std::move(sid)};
  };
  struct Case {
    const char* what;
    AccessRules rules;
    bool folder;
    std::optional<Outsider> expected;
  } cases[] = {
      {"the protected list the program gives its data folder",
       {admins, std::vector{allow(system, kFull), allow(admins, kFull), allow(agent, kFull)}},
       true,
       std::nullopt},
      {"a folder that a user made first", {bob, std::vector{allow(system, kFull)}}, true, Outsider{Kind::Owner, bob}},
      {"no owner at all", {"", std::vector<AccessRule>{}}, true, Outsider{Kind::Owner, ""}},
      {"no rule list: everyone may do everything", {system, std::nullopt}, false, Outsider{Kind::Everyone, ""}},
      {"an empty rule list: nobody may", {system, std::vector<AccessRule>{}}, false, std::nullopt},
      {"users may add files and folders (ProgramData)",
       {system, std::vector{allow(system, kFull), allow(users, kAddFileAndFolder), allow(users, kReadExecute)}},
       true,
       std::nullopt},
      {"users may delete entries", {system, std::vector{allow(users, kDeleteChild)}}, true, Outsider{Kind::Rule, users}},
      {"users may change the rules", {system, std::vector{allow(users, kWriteDac)}}, true, Outsider{Kind::Rule, users}},
      {"users may delete the folder", {system, std::vector{allow(users, kDelete)}}, true, Outsider{Kind::Rule, users}},
      {"a user has full control", {system, std::vector{allow(bob, kGenericAll)}}, true, Outsider{Kind::Rule, bob}},
      {"users may modify a file", {system, std::vector{allow(users, kModify)}}, false, Outsider{Kind::Rule, users}},
      {"users may write a file (generic)",
       {system, std::vector{allow(users, kGenericWrite)}},
       false,
       Outsider{Kind::Rule, users}},
      {"users may add files to a folder only", {system, std::vector{allow(users, kGenericWrite)}}, true, std::nullopt},
      {"an administrator's config.json that users may write (icacls Users:(W), inherited or not)",
       {admins, std::vector{allow(system, kFull), allow(admins, kFull), allow(users, 0x00120116)}},
       false,
       Outsider{Kind::Rule, users}},
      {"an administrator's config.json that users may append to",
       {admins, std::vector{allow(system, kFull), allow(admins, kFull), allow(users, 0x00000004)}},
       false,
       Outsider{Kind::Rule, users}},
      {"an administrator's config.json whose attributes users may write (enough to make it a link)",
       {admins, std::vector{allow(system, kFull), allow(admins, kFull), allow(users, 0x00000100)}},
       false,
       Outsider{Kind::Rule, users}},
      {"an administrator's config.json that users may read",
       {admins, std::vector{allow(system, kFull), allow(admins, kFull), allow(users, kReadExecute)}},
       false,
       std::nullopt},
      {"a rule only handed down to new entries",
       {system, std::vector{allow(bob, kFull, true)}},
       true,
       std::nullopt},
      {"a deny rule", {system, std::vector{AccessRule{false, false, kFull, bob}}}, false, std::nullopt},
      {"CREATOR OWNER is a template", {system, std::vector{allow("S-1-3-0", kFull)}}, false, std::nullopt},
      {"OWNER RIGHTS of a trusted owner", {agent, std::vector{allow("S-1-3-4", kFull)}}, false, std::nullopt},
      {"the first outsider in the list's order",
       {system, std::vector{allow(admins, kFull), allow(bob, kModify), allow(users, kModify)}},
       false,
       Outsider{Kind::Rule, bob}},
  };
  // The same generic-write mask that counts on a file gives no outsider on a way folder, as the
  // two generic-write cases show.
  for (const Case& c : cases) {
    EXPECT_EQ(rules_outsider(c.rules, c.folder ? Judged::WayFolder : Judged::File, trusted), c.expected) << c.what;
  }
}

// The program's own folders let no other account add anything, and a link
// is rewritten by whoever may write it, whatever its owner.
TEST(TrustJudged, OwnFoldersAndLinksCountMoreChanges) {
  // One list mixes numeric ids and identifiers, so each judging function can be called with the
  // same trusted accounts.
  const TrustedAccounts trusted{{"0", "1000", "S-1-5-18", "S-1-5-32-544"}};
  // A sticky world-writable folder still lets every account add entries, which counts against the
  // program's own folder but not against a folder it only passes through.
  EXPECT_EQ(mode_outsider(0, 0, 01777, Judged::OwnFolder, trusted, false), Kind::Everyone);
  EXPECT_EQ(mode_outsider(0, 0, 01777, Judged::WayFolder, trusted, false), std::nullopt);
  EXPECT_EQ(mode_outsider(1000, 1000, 0700, Judged::OwnFolder, trusted, true), std::nullopt);

  const std::string system = "S-1-5-18", users = "S-1-5-32-545", everyone = "S-1-1-0", authenticated = "S-1-5-11";
  struct Case {
    const char* what;
    std::string sid;
    std::uint32_t mask;
    bool way, own, link;  // whether another account is let in, judged as each
  } cases[] = {
      {"users may add files and folders (ProgramData's inherited rule)", users, 0x00000006, false, true, true},
      {"users may add files", users, 0x00000002, false, true, true},
      {"users may add folders", users, 0x00000004, false, true, false},
      {"users may write attributes", users, 0x00000100, false, true, true},
      {"users may write extended attributes", users, 0x00000010, false, false, true},
      {"authenticated users may write (generic)", authenticated, 0x40000000, false, true, true},
      {"everyone may delete entries", everyone, 0x00000040, true, true, false},
      {"everyone may delete it", everyone, 0x00010000, true, true, true},
      {"users may change the rules", users, 0x00040000, true, true, true},
      {"users may take ownership", users, 0x00080000, true, true, true},
      {"users may read and list", users, 0x001200A9, false, false, false},
      {"users have full control (generic)", users, 0x10000000, true, true, true},
  };
  for (const Case& c : cases) {
    // The owner is trusted, so only the single allow rule can make an outsider.
    const AccessRules rules{system, std::vector{AccessRule{true, false, c.mask, c.sid}}};
    const std::optional<Outsider> in = Outsider{Kind::Rule, c.sid};
    // Each mask is judged three ways. Adding folders counts only for an own folder, writing
    // extended attributes counts only for a link, deleting entries counts for both kinds of folder
    // but not a link, and reading and listing counts for none.
    EXPECT_EQ(rules_outsider(rules, Judged::WayFolder, trusted), c.way ? in : std::nullopt) << c.what;
    EXPECT_EQ(rules_outsider(rules, Judged::OwnFolder, trusted), c.own ? in : std::nullopt) << c.what;
    EXPECT_EQ(rules_outsider(rules, Judged::Link, trusted), c.link ? in : std::nullopt) << c.what;
  }
}

// The Owner wording puts the name in parentheses, Everyone ignores the name, and Rule prints the
// name exactly as given, whether it is an account name or a bare number.
TEST(TrustWords, SayWhatLetsTheOutsiderIn) {
  EXPECT_EQ(outsider_words({Kind::Owner, "bob"}), "belongs to another account (bob)");
  EXPECT_EQ(outsider_words({Kind::Group, "lab"}), "can be written by the group lab");
  EXPECT_EQ(outsider_words({Kind::Everyone, ""}), "can be written by every account");
  EXPECT_EQ(outsider_words({Kind::Rule, "BUILTIN\\Users"}), "can be written by BUILTIN\\Users");
  EXPECT_EQ(outsider_words({Kind::Rule, "5101"}), "can be written by 5101");
  EXPECT_EQ(outsider_words({Kind::Unreadable, ""}), "has access rules that cannot be read");
}

// A group is the owner's own only when no other account is in it, neither
// listed as a member nor by having it as its primary group.
TEST(TrustOwnGroup, NoOtherAccountIsInItEitherWay) {
  using Accounts = std::optional<std::vector<AccountEntry>>;
  // The intruder has its own id but 1000 as its third value, so it shares the owner's group
  // without being listed as a member.
  const AccountEntry viagent{"viagent", 1000, 1000}, alias{"viagent-alias", 1000, 1000},
      intruder{"u5104", 5104, 1000}, elsewhere{"bob", 1001, 1001};
  struct Case {
    const char* what;
    std::string group;
    std::vector<std::string> members;
    Accounts accounts;
    bool expected;
  } cases[] = {
      {"its own name, no members, its own primary group", "viagent", {}, Accounts{{viagent, elsewhere}}, true},
      {"the owner listed as a member", "viagent", {"viagent"}, Accounts{{viagent}}, true},
      {"another name", "lab", {}, Accounts{{viagent}}, false},
      {"another member listed", "viagent", {"viagent", "bob"}, Accounts{{viagent, elsewhere}}, false},
      {"another account's primary group", "viagent", {}, Accounts{{viagent, intruder, elsewhere}}, false},
      {"a second name of the owner's account", "viagent", {}, Accounts{{viagent, alias}}, true},
      {"the account database not read", "viagent", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The arguments are the owner's name and id, the group's name and id, the listed members and
    // the account list. When the account list could not be read, the group is never taken as the
    // owner's own.
    EXPECT_EQ(group_is_owners_own("viagent", 1000, c.group, 1000, c.members, c.accounts), c.expected) << c.what;
  }
}

using testing::posix_acl_bytes;

// The id carried by entries that name no account: the owner, owning group, mask and others
// entries.
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
constexpr std::uint16_t kRw = kAclRead | kAclWrite, kRwx = kAclRead | kAclWrite | kAclExecute,
                        kRx = kAclRead | kAclExecute;

// The list that `setfacl -m u:5101:rwx` leaves on a folder of mode 0755.
const std::vector<AclEntry> kUserRwx = {{kAclUserObj, kRwx, kNoId}, {kAclUser, kRwx, 5101},
                                        {kAclGroupObj, kRx, kNoId},  {kAclMask, kRwx, kNoId},
                                        {kAclOther, kRx, kNoId}};

// parse_posix_acl returns the entries in stored order, an empty vector for a header with no
// entries, and nothing for anything it refuses. It refuses a wrong length, a version other than 2,
// a named entry without a mask, a repeated others entry, a missing owner entry, and an unknown tag
// or permission bit.
TEST(TrustAclBytes, AreReadAsTheKernelKeepsThemAndAnythingElseIsUnreadable) {
  EXPECT_EQ(parse_posix_acl(posix_acl_bytes(kUserRwx)), kUserRwx);
  // As the kernel writes them: version 2, then tag, permissions and id.
  const std::string written("\x02\0\0\0"
                            "\x01\0\x07\0\xff\xff\xff\xff"
                            "\x02\0\x06\0\xed\x13\0\0"
                            "\x04\0\x05\0\xff\xff\xff\xff"
                            "\x10\0\x06\0\xff\xff\xff\xff"
                            "\x20\0\x04\0\xff\xff\xff\xff",
                            44);
  const std::vector<AclEntry> expected = {{kAclUserObj, kRwx, kNoId}, {kAclUser, kRw, 5101},
                                          {kAclGroupObj, kRx, kNoId},  {kAclMask, kRw, kNoId},
                                          {kAclOther, kAclRead, kNoId}};
  EXPECT_EQ(parse_posix_acl(written), expected);
  // An empty vector rather than nothing: a readable header with no entries is still a list.
  EXPECT_EQ(parse_posix_acl(posix_acl_bytes({})), std::vector<AclEntry>{}) << "no entries: no list";

  const std::string whole = posix_acl_bytes(kUserRwx);
  std::vector<AclEntry> no_mask = kUserRwx, two_others = kUserRwx, odd_tag = kUserRwx, odd_perm = kUserRwx,
                        no_owner = kUserRwx;
  // Each copy breaks exactly one rule: the mask at index 3 goes, a second others entry is added,
  // the named entry gets an unknown tag or permission bit, or the owner entry goes.
  no_mask.erase(no_mask.begin() + 3);
  two_others.push_back({kAclOther, 0, kNoId});
  odd_tag[1].tag = 0x40;
  odd_perm[1].perm = 0x08;
  no_owner.erase(no_owner.begin());
  struct Case {
    const char* what;
    std::string bytes;
  } unreadable[] = {
      {"nothing", ""},
      {"a short header", std::string("\x02\0", 2)},
      {"cut inside an entry", whole.substr(0, whole.size() - 3)},
      {"one byte more", whole + "x"},
      {"version 1", posix_acl_bytes(kUserRwx, 1)},
      {"version 3", posix_acl_bytes(kUserRwx, 3)},
      {"a named entry without a mask", posix_acl_bytes(no_mask)},
      {"others twice", posix_acl_bytes(two_others)},
      {"no owner's entry", posix_acl_bytes(no_owner)},
      {"an unknown tag", posix_acl_bytes(odd_tag)},
      {"an unknown permission", posix_acl_bytes(odd_perm)},
      {"garbage", std::string(36, '\xff')},
      {"an NFSv4 list's text", "A::OWNER@:rwatTnNcCy"},
  };
  for (const Case& c : unreadable) EXPECT_EQ(parse_posix_acl(c.bytes), std::nullopt) << c.what;
  // Every cut of a valid list is read or refused, never more.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    auto cut = parse_posix_acl(whole.substr(0, n));
    if (cut) {
      EXPECT_TRUE(n == 4 || n == whole.size()) << n;
    }
  }
}

// acl_outsider takes the entries, the file's group id, the trusted accounts and a check for
// whether a group is the owner's own. A named user or group, or the owning group, counts only when
// its write survives the mask. Without a mask the owning group's own entry decides. The first
// outsider in list order is reported, as Rule with a uid or Group with a gid.
TEST(TrustAclRule, WhoBesidesTheTrustedAListLetsWrite) {
  const TrustedAccounts trusted{{"0", "1000"}};
  // The file's group is 50 here; 1000 is the owner's own group.
  auto owners_own = [](std::uint32_t gid) { return gid == 1000; };
  // The group bits are shifted into the middle digit of the mode, between the owner's 7 and the
  // others' 5, and testing::acl_list builds the entries with the given mask.
  auto list = [](std::vector<AclEntry> named, std::uint16_t mask, std::uint16_t group = kRx) {
    return testing::acl_list(0705 | group << 3, named, mask);
  };
  using Kind = Outsider::Kind;
  struct Case {
    const char* what;
    std::vector<AclEntry> entries;
    std::optional<AclOutsider> expected;
  } cases[] = {
      {"no list", {}, std::nullopt},
      {"another account may write", list({{kAclUser, kRwx, 5101}}, kRwx), AclOutsider{Kind::Rule, 5101}},
      {"another account may write a file", list({{kAclUser, kRw, 5101}}, kRw), AclOutsider{Kind::Rule, 5101}},
      {"the mask takes its write away", list({{kAclUser, kRwx, 5101}}, kRx), std::nullopt},
      {"a mask of nothing", list({{kAclUser, kRwx, 5101}}, 0), std::nullopt},
      {"another account may only read", list({{kAclUser, kRx, 5101}}, kRwx), std::nullopt},
      {"root may write", list({{kAclUser, kRwx, 0}}, kRwx), std::nullopt},
      {"the agent's account may write", list({{kAclUser, kRwx, 1000}}, kRwx), std::nullopt},
      {"a shared group may write", list({{kAclGroup, kRwx, 100}}, kRwx), AclOutsider{Kind::Group, 100}},
      {"a shared group, masked", list({{kAclGroup, kRwx, 100}}, kAclRead), std::nullopt},
      {"root's group may write", list({{kAclGroup, kRwx, 0}}, kRwx), std::nullopt},
      {"the owner's own group may write", list({{kAclGroup, kRwx, 1000}}, kRwx), std::nullopt},
      {"the file's own group may write through the list", list({}, kRwx, kRwx), AclOutsider{Kind::Group, 50}},
      {"the file's own group may only read, the mask more", list({{kAclUser, kRwx, 1000}}, kRwx), std::nullopt},
      {"the first in the list's order",
       list({{kAclUser, kRwx, 1000}, {kAclUser, kRw, 5101}, {kAclGroup, kRw, 100}}, kRwx),
       AclOutsider{Kind::Rule, 5101}},
      {"a list without a mask: the group's own entry",
       {{kAclUserObj, kRwx, kNoId}, {kAclGroupObj, kRw, kNoId}, {kAclOther, 0, kNoId}},
       AclOutsider{Kind::Group, 50}},
  };
  // Every case uses 50 as the file's group, which is neither trusted nor the owner's own.
  for (const Case& c : cases) EXPECT_EQ(acl_outsider(c.entries, 50, trusted, owners_own), c.expected) << c.what;
  // The file's group is root's, or the owner's own.
  EXPECT_EQ(acl_outsider(list({}, kRwx, kRwx), 0, trusted, owners_own), std::nullopt);
  EXPECT_EQ(acl_outsider(list({}, kRwx, kRwx), 1000, trusted, owners_own), std::nullopt);
  // Only a group whose write decides is looked up.
  int asked = 0;
  // Counts each time the own-group check is asked, and always answers no.
  auto counting = [&](std::uint32_t) {
    ++asked;
    return false;
  };
  // The group 100 entry cannot write and group 0 is trusted, so neither reaches the check.
  EXPECT_EQ(acl_outsider(list({{kAclGroup, kRx, 100}, {kAclGroup, kRw, 0}}, kRwx), 50, trusted, counting),
            std::nullopt);
  // The mask takes the write away, so the group is never looked up.
  EXPECT_EQ(acl_outsider(list({{kAclGroup, kRw, 100}}, kRx), 50, trusted, counting), std::nullopt);
  EXPECT_EQ(asked, 0);
}

// What this process makes is its own: read back as trusted, on both systems
// (under Wine too, whose access rules follow the file's mode).
TEST(TrustOwnFiles, AreTrustedAndReadWhole) {
  // The folder and file are made by this process, so the owner is the current account and the
  // rules come from what write_atomic and the folder's creation give them.
  testing::TempDir dir;
  const auto file = dir.path() / "config.json";
  ASSERT_TRUE(write_atomic(file, "{\"a\":1}"));
  auto read = read_trusted_file(file, trusted_accounts());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "{\"a\":1}");
  // The result holds either an error or the optional outsider, so the check first asserts success
  // and then asserts no outsider was found.
  auto folder = folder_outsider(dir.path(), trusted_accounts(), Judged::OwnFolder);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, std::nullopt);

  // A missing file fails with an error that is_not_found recognizes, rather than an outsider or
  // empty contents.
  auto missing = read_trusted_file(dir.path() / "none.json", trusted_accounts());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

}  // namespace
}  // namespace vi::platform
