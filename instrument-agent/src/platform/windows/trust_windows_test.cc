// The Windows side of the trust rule on what the system keeps (under Wine,
// which keeps a folder's rules only as far as the file's mode goes, the
// checks here are what both agree on).
#include <gtest/gtest.h>

#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/trust.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

TEST(PrivateRulesWindows, GiveTheSystemTheAdministratorsAndOneAccountTheirRights) {
  EXPECT_EQ(private_rules_text("S-1-5-21-1-2-3-1001", PrivateRules::Rights::Full),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(private_rules_text("S-1-5-80-1-2-3-4-5", PrivateRules::Rights::Modify),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-80-1-2-3-4-5)");
  EXPECT_EQ(private_rules_text("S-1-5-80-1-2-3-4-5", PrivateRules::Rights::Read),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-5-80-1-2-3-4-5)");
  // An account the system does not know: the system and the Administrators alone.
  EXPECT_EQ(private_rules_text("", PrivateRules::Rights::Modify), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(PrivateRulesWindows, AFolderMadeWithThemIsTrusted) {
  const std::string own = own_account_sid();
  ASSERT_FALSE(own.empty());
  auto rules = PrivateRules::make(own, PrivateRules::Rights::Full);
  ASSERT_TRUE(rules) << rules.error().message();
  testing::TempDir dir;
  const auto folder = dir.path() / "data";
  ASSERT_TRUE(CreateDirectoryW(native_path(folder).c_str(), rules->attributes()));
  Handle h(CreateFileW(native_path(folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(outsider_of(h.get(), Judged::OwnFolder, trusted_accounts()), std::nullopt);
}

}  // namespace
}  // namespace vi::platform
