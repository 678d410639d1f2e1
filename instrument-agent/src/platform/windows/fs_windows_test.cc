// The rules that a private folder gets when it is made, and what a whole-file
// write finds in its temporary file's place (Windows only).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "platform/fs.h"
#include "platform/held_folder.h"
#include "platform/os_error.h"
#include "platform/wine.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/trust.h"
#include "testing/links.h"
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

// Whatever stands in the temporary file's place (left by a killed writer or
// put there by someone who may add files to the folder) is removed itself,
// never written through: a second name of another file keeps that file's
// bytes, a junction's target keeps its files; a folder there fails the write
// and stays as it was. Both writes: by the path and through the held folder.
TEST(TemporarySiblingWindows, WhatStandsInItsPlaceIsNeverWrittenThrough) {
  using Write = std::function<Result<void>(const fs::path& folder, std::string_view bytes)>;
  const std::pair<const char*, Write> writes[] = {
      {"write_atomic", [](const fs::path& folder, std::string_view bytes) {
         return write_atomic(folder / "config.json", bytes);
       }},
      {"write_atomic_in", [](const fs::path& folder, std::string_view bytes) -> Result<void> {
         VI_ASSIGN(walked, walk_to_folder(folder, ""));
         return write_atomic_in(walked.held, "config.json", bytes);
       }},
  };
  for (const auto& [how, write] : writes) {
    SCOPED_TRACE(how);
    testing::TempDir dir("vi-temp-sibling");
    const fs::path data = dir / "data", temp = data / "config.tmp-write", kept = dir / "kept.json";
    fs::create_directories(data);
    testing::write_bytes(data / "config.json", "old");

    // A second name of another file.
    testing::write_bytes(kept, "not the agent's");
    ASSERT_TRUE(CreateHardLinkW(temp.c_str(), kept.c_str(), nullptr)) << last_os_error().message();
    auto written = write(data, "{\"server\":1}");
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(testing::read_bytes(data / "config.json"), "{\"server\":1}");
    EXPECT_EQ(testing::read_bytes(kept), "not the agent's");
    EXPECT_FALSE(fs::exists(temp));

    // A leftover that a killed writer left, longer than the new content.
    testing::write_bytes(temp, std::string(5000, 'x'));
    written = write(data, "{}");
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(testing::read_bytes(data / "config.json"), "{}");
    EXPECT_FALSE(fs::exists(temp));

    // A folder, empty or not: the write fails, the target and the folder stay.
    for (bool with_file : {false, true}) {
      fs::create_directories(temp);
      if (with_file) testing::write_bytes(temp / "inside", "in");
      auto refused = write(data, "{\"server\":2}");
      ASSERT_FALSE(refused) << with_file;
      EXPECT_TRUE(is_not_regular_file(refused.error())) << refused.error().chain();
      EXPECT_EQ(testing::read_bytes(data / "config.json"), "{}");
      EXPECT_TRUE(fs::is_directory(temp));
      if (with_file) {
        EXPECT_EQ(testing::read_bytes(temp / "inside"), "in");
      }
      fs::remove_all(temp);
    }

    // A junction to a folder: removed itself, its target keeps its files.
    fs::create_directories(dir / "elsewhere");
    testing::write_bytes(dir / "elsewhere" / "x", "kept");
    if (auto why = testing::make_folder_link(temp, dir / "elsewhere")) {
      std::cout << "the junction case is not run: " << *why << "\n";
      continue;
    }
    written = write(data, "{\"server\":3}");
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(testing::read_bytes(data / "config.json"), "{\"server\":3}");
    EXPECT_EQ(testing::read_bytes(dir / "elsewhere" / "x"), "kept");
    EXPECT_FALSE(fs::exists(temp));
  }
}

}  // namespace
}  // namespace vi::platform
