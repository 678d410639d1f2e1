// The rules that a private folder gets when it is made (Windows only).
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/wine.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/trust.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

Result<AccessRules> rules_of(const fs::path& folder) {
  Handle h(CreateFileW(native_path(folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail("open " + folder.string());
  return access_rules_of(h.get());
}

// Below ProgramData every user may add files to a folder that inherits its
// rules: the data folder, and every folder made on the way to it, is made
// with rules of its own, for SYSTEM, the Administrators and this account, and
// hands them down to what is made in it.
TEST(PrivateFolderWindows, GetsTheRulesOfThisAccountAloneWhenMade) {
  testing::TempDir tmp("vi-private-folder");
  const fs::path above = tmp / "above" / "way";
  const fs::path data = above / "data";
  ASSERT_TRUE(create_directories(data, NewFolder::Private));
  ASSERT_TRUE(create_directories(data / "logs", NewFolder::PrivateInside));
  ASSERT_TRUE(create_directories(tmp / "other" / "logs", NewFolder::PrivateInside));
  for (const fs::path& folder : {tmp / "above", above, data, data / "logs", tmp / "other", tmp / "other" / "logs"}) {
    auto outsider = folder_outsider(folder, trusted_accounts(), Judged::OwnFolder);
    ASSERT_TRUE(outsider) << outsider.error().chain();
    EXPECT_EQ(*outsider, std::nullopt) << folder;
  }

  // Wine keeps no rules: it makes them up from the file's mode when asked.
  if (running_under_wine()) GTEST_SKIP() << "Wine keeps no access rules; the folder reads back trusted";
  for (const fs::path& folder : {tmp / "above", above, data, tmp / "other"}) {
    auto rules = rules_of(folder);
    ASSERT_TRUE(rules) << rules.error().chain();
    ASSERT_TRUE(rules->rules) << folder;
    std::vector<std::string> allowed;
    for (const AccessRule& rule : *rules->rules) {
      if (rule.allow && !rule.inherit_only) allowed.push_back(rule.sid);
    }
    EXPECT_EQ(allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", own_account_sid()})) << folder;
  }
}

}  // namespace
}  // namespace vi::platform
