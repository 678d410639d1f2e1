#include "platform/trust.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using Kind = Outsider::Kind;

TEST(TrustModeRule, WhoBesidesTheTrustedCanChangeIt) {
  const TrustedAccounts trusted{{"0", "1000"}};
  struct Case {
    const char* what;
    std::uint32_t uid, gid, mode;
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
    EXPECT_EQ(mode_outsider(c.uid, c.gid, c.mode, c.folder, trusted, c.own_group), c.expected) << c.what;
  }
}

TEST(TrustAccessRules, WhoBesidesTheTrustedCanChangeIt) {
  const std::string system = "S-1-5-18", admins = "S-1-5-32-544", agent = "S-1-5-21-1-2-3-1001",
                    users = "S-1-5-32-545", bob = "S-1-5-21-1-2-3-1002";
  const TrustedAccounts trusted{{system, admins, agent}};
  constexpr std::uint32_t kFull = 0x001F01FF, kModify = 0x001301BF, kReadExecute = 0x001200A9,
                          kAddFileAndFolder = 0x00000006, kDeleteChild = 0x40, kWriteDac = 0x00040000,
                          kDelete = 0x00010000, kGenericAll = 0x10000000, kGenericWrite = 0x40000000;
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
  for (const Case& c : cases) EXPECT_EQ(rules_outsider(c.rules, c.folder, trusted), c.expected) << c.what;
}

TEST(TrustWords, SayWhatLetsTheOutsiderIn) {
  EXPECT_EQ(outsider_words({Kind::Owner, "bob"}), "belongs to another account (bob)");
  EXPECT_EQ(outsider_words({Kind::Group, "lab"}), "can be written by the group lab");
  EXPECT_EQ(outsider_words({Kind::Everyone, ""}), "can be written by every account");
  EXPECT_EQ(outsider_words({Kind::Rule, "BUILTIN\\Users"}), "can be written by BUILTIN\\Users");
}

// What this process makes is its own: read back as trusted, on both systems
// (under Wine too, whose access rules follow the file's mode).
TEST(TrustOwnFiles, AreTrustedAndReadWhole) {
  testing::TempDir dir;
  const auto file = dir.path() / "config.json";
  ASSERT_TRUE(write_atomic(file, "{\"a\":1}"));
  auto read = read_trusted_file(file, trusted_accounts());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "{\"a\":1}");
  auto folder = folder_outsider(dir.path(), trusted_accounts());
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, std::nullopt);

  auto missing = read_trusted_file(dir.path() / "none.json", trusted_accounts());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

}  // namespace
}  // namespace vi::platform
