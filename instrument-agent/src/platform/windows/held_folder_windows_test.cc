// The way to a data folder on Windows: the rule of platform/held_folder.h
// open_way applied to every folder that the walk holds, through a fake of
// the owner and rule lookup (Wine keeps no owners or rules); the forms of a
// path that it walks; and where the users' profiles are.
#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/windows/held.h"
#include "platform/windows/trust.h"
#include "platform/windows/win.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFullControl = 0x001f01ff;
constexpr std::uint32_t kModify = 0x001301bf;
constexpr std::uint32_t kReadAndExecute = 0x001200a9;
constexpr std::uint32_t kAddFileAndFolder = 0x00000006;  // FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY
constexpr std::uint32_t kDeleteChild = 0x00000040;
constexpr std::uint32_t kWriteDac = 0x00040000;
constexpr std::uint32_t kWriteOwner = 0x00080000;
constexpr const char* kOther = "S-1-5-21-1-2-3-1001";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";

// A folder as the system's own are: SYSTEM owns it and has full control.
AccessRules system_folder() { return {"S-1-5-18", std::vector<AccessRule>{{true, false, kFullControl, "S-1-5-18"}}}; }

AccessRules with(std::string owner, std::vector<AccessRule> rules) { return {std::move(owner), std::move(rules)}; }

std::string key(const fs::path& p) { return path_to_text(normal_path(absolute_path(p))); }

// C:\ProgramData\Vestrana made by a user before the administrator installs:
// the user owns it, or a rule lets him rename Instrument away.
TEST(WindowsWay, EveryFolderOnTheWayIsCheckedByItsOwnerAndRules) {
  testing::TempDir dir("vi-way");
  fs::create_directories(dir / "Vestrana" / "Instrument");
  const fs::path vestrana = dir / "Vestrana", instrument = vestrana / "Instrument", drive = dir.path().root_path();
  struct Case {
    const char* what;
    fs::path folder;  // whose rules are faked; the others are the system's
    std::optional<AccessRules> rules;  // none: they cannot be read
    fs::path data;
    std::optional<Outsider> outsider;  // none: accepted
    fs::path open;                     // the folder named
  } cases[] = {
      {"the system's all the way", vestrana, system_folder(), instrument / "new", std::nullopt, {}},
      {"owned by a user", vestrana, with(kOther, {{true, false, kFullControl, kOther}}), instrument,
       Outsider{Outsider::Kind::Owner, account_name(kOther)}, vestrana},
      {"the same, the data folder still to be made", vestrana, with(kOther, {}), vestrana / "Instrument2" / "x",
       Outsider{Outsider::Kind::Owner, account_name(kOther)}, vestrana},
      {"users may delete its entries", vestrana,
       with("S-1-5-32-544", {{true, false, kFullControl, "S-1-5-18"}, {true, false, kDeleteChild, kUsers}}), instrument,
       Outsider{Outsider::Kind::Rule, account_name(kUsers)}, vestrana},
      {"users may change its rules", vestrana, with("S-1-5-18", {{true, false, kWriteDac, kAuthenticatedUsers}}),
       instrument, Outsider{Outsider::Kind::Rule, account_name(kAuthenticatedUsers)}, vestrana},
      {"users may take it over", vestrana, with("S-1-5-18", {{true, false, kWriteOwner, kUsers}}), instrument,
       Outsider{Outsider::Kind::Rule, account_name(kUsers)}, vestrana},
      {"users have modify rights on the drive's root (they may rename what lies in it)", drive,
       with("S-1-5-18", {{true, false, kModify, kAuthenticatedUsers}}), instrument,
       Outsider{Outsider::Kind::Rule, account_name(kAuthenticatedUsers)}, drive},
      {"users may add files and folders, as in C:\\ProgramData", vestrana,
       with("S-1-5-18", {{true, false, kFullControl, "S-1-5-18"}, {true, false, kAddFileAndFolder, kUsers},
                         {true, false, kReadAndExecute, kUsers}, {true, true, kFullControl, "S-1-3-0"}}),
       instrument, std::nullopt, {}},
      {"modify rights only handed down", vestrana, with("S-1-5-18", {{true, true, kModify, kAuthenticatedUsers}}),
       instrument, std::nullopt, {}},
      {"a deny rule", vestrana, with("S-1-5-18", {{false, false, kFullControl, kUsers}}), instrument, std::nullopt, {}},
      {"no rule list at all", vestrana, AccessRules{"S-1-5-18", std::nullopt}, instrument,
       Outsider{Outsider::Kind::Everyone, {}}, vestrana},
      {"rules that cannot be read", vestrana, std::nullopt, instrument,
       Outsider{Outsider::Kind::Owner, "an account that cannot be read"}, vestrana},
      {"the data folder itself another's", instrument, with(kOther, {}), instrument,
       Outsider{Outsider::Kind::Owner, account_name(kOther)}, instrument},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto lookup = [&](const fs::path& folder, HANDLE) -> Result<AccessRules> {
      asked.push_back(key(folder));
      if (key(folder) != key(c.folder)) return system_folder();
      if (!c.rules) return fail(os_error(ERROR_ACCESS_DENIED));
      return *c.rules;
    };
    auto walked = walk_to_folder_with(c.data, "NT SERVICE\\vestrana-instrument", lookup);
    ASSERT_TRUE(walked) << c.what << ": " << walked.error().chain();
    // Every folder that exists on the way was looked at, the root first.
    ASSERT_FALSE(asked.empty()) << c.what;
    EXPECT_EQ(asked.front(), key(drive)) << c.what;
    EXPECT_EQ(asked.back(), key(walked->missing.empty() ? c.data : walked->real)) << c.what;
    if (!c.outsider) {
      EXPECT_FALSE(walked->open_way.has_value()) << c.what << ": " << path_to_text(walked->open_way->folder);
      continue;
    }
    ASSERT_TRUE(walked->open_way) << c.what;
    EXPECT_EQ(key(walked->open_way->folder), key(c.open)) << c.what;
    EXPECT_EQ(walked->open_way->outsider, c.outsider) << c.what;
    EXPECT_EQ(walked->open_way->itself, c.open == c.data) << c.what;
  }
}

// The install walks a drive's or a share's folder, in the ordinary or the
// verbatim form; the device form of a drive and a volume's name it refuses,
// before anything is opened (the keys that keep the agent out of its data
// folder read them as other folders).
TEST(WindowsWay, TheInstallWalksTheFolderOfADriveOrAShareAlone) {
  testing::TempDir dir("vi-way");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const std::string text = path_to_text(data);
  for (const std::string& path : {text, "\\\\?\\" + text}) {
    auto walked = walk_to_folder(path_from_text(path), "NT SERVICE\\vestrana-instrument");
    ASSERT_TRUE(walked) << path << ": " << walked.error().chain();
    EXPECT_TRUE(walked->missing.empty()) << path;
  }
  for (const std::string& path :
       {"\\\\.\\" + text, std::string("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x")}) {
    auto walked = walk_to_folder(path_from_text(path), "NT SERVICE\\vestrana-instrument");
    ASSERT_FALSE(walked) << path;
    EXPECT_EQ(walked.error().message(), "open " + path);
    EXPECT_EQ(walked.error().find_os_code(), ERROR_BAD_PATHNAME) << walked.error().chain();
  }
}

// The registry keeps the folder as REG_EXPAND_SZ ("%SystemDrive%\Users"):
// read as the install reads it, it comes expanded.
TEST(WindowsWay, TheProfilesFolderIsTheRegistrysExpanded) {
  wchar_t raw[MAX_PATH] = {};
  DWORD size = sizeof raw;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                         L"ProfilesDirectory", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, raw, &size),
            ERROR_SUCCESS);
  wchar_t expanded[MAX_PATH] = {};
  ASSERT_GT(ExpandEnvironmentStringsW(raw, expanded, MAX_PATH), 0u);
  auto read = registry_profiles_folder();
  ASSERT_TRUE(read) << "the registry's value could not be read as the install reads it";
  EXPECT_EQ(*read, fs::path(expanded));
}

}  // namespace
}  // namespace vi::platform
