#include "platform/held_folder.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using Kind = Outsider::Kind;

// A folder of a chain: "name" trusted, "name!kind:who" controlled by an
// outsider, "name*" shared (world-writable with the sticky bit).
WayFolder folder(const std::string& spec) {
  WayFolder f;
  std::string name = spec;
  if (name.ends_with('*')) {
    f.shared = true;
    name.pop_back();
  }
  if (auto bang = name.find('!'); bang != std::string::npos) {
    const std::string rest = name.substr(bang + 1);
    const std::string kind = rest.substr(0, rest.find(':'));
    const std::string who = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    f.outsider = Outsider{kind == "owner"   ? Kind::Owner
                          : kind == "group" ? Kind::Group
                          : kind == "rule"  ? Kind::Rule
                                            : Kind::Everyone,
                          who};
    name = name.substr(0, bang);
  }
  f.path = name;
  return f;
}

std::string describe(const std::optional<OpenWay>& way) {
  if (!way) return "";
  std::string text = way->folder.generic_string() + (way->itself ? " itself" : "");
  if (way->outsider) text += " " + outsider_words(*way->outsider);
  if (!way->shared.empty()) text += " directly in " + way->shared.generic_string();
  return text;
}

// The way to a folder is as safe as its least safe folder: each folder from
// the root down, and the folder itself, is one that no other account
// controls, and none lies directly in a folder where everyone makes
// folders. The first that breaks it is named.
TEST(OpenWay, TheFirstFolderThatLetsAnotherAccountIn) {
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::vector<std::string> missing;
    bool ends_the_way;
    std::string open;  // "" when none
  } cases[] = {
      {"root's folders all the way", {"/", "/srv", "/srv/vi"}, {}, true, ""},
      {"to be made in root's folders", {"/", "/srv"}, {"vi", "data"}, true, ""},
      {"a group-writable folder on the way (/srv/lab, root:lab 2775)",
       {"/", "/srv", "/srv/lab!group:lab", "/srv/lab/vestrana"},
       {},
       true,
       "/srv/lab can be written by the group lab"},
      {"the same for a folder to be made", {"/", "/srv", "/srv/lab!group:lab"}, {"vestrana"}, true,
       "/srv/lab can be written by the group lab"},
      {"world-writable without the sticky bit", {"/", "/srv!everyone"}, {"vi"}, true,
       "/srv can be written by every account"},
      {"another account's folder higher up (/srv/grp/a/b/vi)",
       {"/", "/srv", "/srv/grp!owner:bob", "/srv/grp/a", "/srv/grp/a/b", "/srv/grp/a/b/vi"},
       {},
       true,
       "/srv/grp belongs to another account (bob)"},
      {"the highest one is named", {"/", "/a!owner:bob", "/a/b!group:lab"}, {"vi"}, true,
       "/a belongs to another account (bob)"},
      {"the folder itself", {"/", "/srv", "/srv/vi!group:lab"}, {}, true,
       "/srv/vi itself can be written by the group lab"},
      {"a Windows rule", {"C:/", "C:/ProgramData", "C:/ProgramData/Vestrana!rule:LAB\\bob"}, {"Instrument"}, true,
       "C:/ProgramData/Vestrana can be written by LAB\\bob"},
      // /tmp is emptied at a restart: then anyone may make the folder first.
      {"a new folder directly in /tmp", {"/", "/tmp*"}, {"vi"}, true, "/tmp/vi itself directly in /tmp"},
      {"a folder directly in /tmp", {"/", "/tmp*", "/tmp/vi"}, {}, true, "/tmp/vi itself directly in /tmp"},
      {"deeper below /tmp", {"/", "/tmp*", "/tmp/x", "/tmp/x/y"}, {"vi"}, true, "/tmp/x directly in /tmp"},
      {"to be made deeper below /var/tmp", {"/", "/var", "/var/tmp*"}, {"x", "vi"}, true,
       "/var/tmp/x directly in /var/tmp"},
      {"a shared folder with nothing below it on this chain", {"/", "/tmp*"}, {}, false, ""},
      // A link's folder on the way: never the folder itself.
      {"the folder of a link", {"/", "/srv!group:lab"}, {}, false, "/srv can be written by the group lab"},
      {"the end of a link's chain", {"/", "/srv", "/srv/x!owner:bob"}, {}, false,
       "/srv/x belongs to another account (bob)"},
  };
  for (const auto& c : cases) {
    std::vector<WayFolder> chain;
    for (const std::string& spec : c.chain) chain.push_back(folder(spec));
    std::vector<std::filesystem::path> missing(c.missing.begin(), c.missing.end());
    EXPECT_EQ(describe(open_way(chain, missing, c.ends_the_way)), c.open) << c.what;
  }
}

// The text a held folder is shown as is for messages: what it reads, writes,
// makes and lists is the folder that was walked to and held.
TEST(HeldFolder, ActsOnTheHeldFolderWhateverItIsShownAs) {
  testing::TempDir dir("vi-held");
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "shown");
  auto walked = walk_to_folder(dir / "real", "");
  ASSERT_TRUE(walked) << walked.error().chain();
  ASSERT_TRUE(walked->missing.empty());
  HeldFolder held = std::move(walked->held);
  held.show_as(dir / "shown");
  EXPECT_EQ(held.path(), dir / "shown");

  ASSERT_TRUE(write_atomic_in(held, "config.json", "{}"));
  ASSERT_TRUE(write_atomic_in(held, "config.json", "{\"server\":1}"));
  EXPECT_EQ(testing::read_bytes(dir / "real" / "config.json"), "{\"server\":1}");
  auto read = read_file_in(held, "config.json");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, "{\"server\":1}");
  auto missing = read_file_in(held, "token.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().chain();

  auto logs = held.make_folder("logs", HeldFolder::Use::Own);
  ASSERT_TRUE(logs) << logs.error().chain();
  EXPECT_EQ(logs->path(), dir / "shown" / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "real" / "logs"));
  ASSERT_TRUE(write_atomic_in(*logs, "agent-2025-01-01.log", "x"));
  EXPECT_EQ(testing::read_bytes(dir / "real" / "logs" / "agent-2025-01-01.log"), "x");
  auto again = held.make_folder("logs", HeldFolder::Use::Own);
  ASSERT_TRUE(again) << "one already there is no error";

  auto entries = held.entries();
  ASSERT_TRUE(entries) << entries.error().chain();
  std::vector<std::string> names;
  for (const HeldEntry& e : *entries) names.push_back(e.name.generic_string());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "logs"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "shown"));
}

}  // namespace
}  // namespace vi::platform
