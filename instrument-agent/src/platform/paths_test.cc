/*
 * Checks the path rules: split_path in both styles on any host, same_path and letter case by the
 * host's own rule, is_same_or_inside on absolute and relative paths in a temporary folder,
 * names_below, and resolved_path against real folders and symbolic links. Two texts count as the
 * same when split_path gives equal parts.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

// The whole PathParts must match: prefix kind, prefix parts, root flag and names.
bool same_text(std::string_view a, std::string_view b, PathStyle style) {
  return split_path(a, style) == split_path(b, style);
}

struct SameCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(SplitPath, WindowsStyle) {
  // "/" and "\" mix, repeated and trailing separators and "." drop, and the drive letter is
  // upper-cased; other names keep their case, "C:Export" has no root, a verbatim path keeps "."
  // and reads "a/b" as one name, and ".\export" and "a\..\b" keep "." and "..".
  const SameCase cases[] = {
      {"C:\\Export", "c:/Export/", true},
      {"C:\\Export", "C:\\\\Export\\.\\", true},
      {"C:\\Export\\run", "C:/Export//run", true},
      {"C:\\Export", "C:\\EXPORT", false},
      {"C:\\Export", "C:Export", false},
      {"C:\\Export", "D:\\Export", false},
      {"\\\\server\\share\\x", "//server/share/x/", true},
      {"\\\\server\\share", "\\\\server\\share\\", true},
      {"\\\\server\\share", "\\\\SERVER\\share", false},
      {"\\\\?\\C:\\Export", "C:\\Export", false},
      {"\\\\?\\C:\\Export", "\\\\?\\c:\\Export\\", true},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b", false},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a\\b", false},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x", false},
      {"\\\\.\\C:\\x", "\\\\.\\C:\\x\\", true},
      {"export", "export\\", true},
      {".\\export", "export", false},
      {"a\\..\\b", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_text(c.a, c.b, PathStyle::Windows), c.same) << c.a << " | " << c.b;
  }
}

TEST(SplitPath, WindowsPrefixes) {
  // Inside a verbatim share "." stays a name, and the share counts as a root.
  auto unc = split_path(std::string_view("\\\\?\\UNC\\srv\\share\\a\\.\\b"), PathStyle::Windows);
  EXPECT_EQ(unc.prefix, PathPrefix::VerbatimUnc);
  EXPECT_EQ(unc.prefix_parts, (std::vector<std::string>{"srv", "share"}));
  EXPECT_TRUE(unc.has_root);
  EXPECT_EQ(unc.names, (std::vector<std::string>{"a", ".", "b"}));

  // "z:rel\x" is relative to drive Z's current folder: the letter is upper-cased and has_root is
  // false.
  auto disk = split_path(std::string_view("z:rel\\x"), PathStyle::Windows);
  EXPECT_EQ(disk.prefix, PathPrefix::Disk);
  EXPECT_EQ(disk.prefix_parts, (std::vector<std::string>{"Z"}));
  EXPECT_FALSE(disk.has_root);
  EXPECT_EQ(disk.names, (std::vector<std::string>{"rel", "x"}));

  // A device written with forward slashes, its name "pipe".
  auto device = split_path(std::string_view("//./pipe/x"), PathStyle::Windows);
  EXPECT_EQ(device.prefix, PathPrefix::Device);
  EXPECT_EQ(device.prefix_parts, (std::vector<std::string>{"pipe"}));
}

TEST(SplitPath, PosixStyle) {
  // The Posix style has no prefix: "//server/share" is a root with a repeated separator,
  // "C:\Export" is one name, and a leading "./" is kept as in Windows.
  const SameCase cases[] = {
      {"/data/export", "/data//export/", true},
      {"/data/./export", "/data/export", true},
      {"/data/export", "/data/Export", false},
      {"/data\\export", "/data/export", false},
      {"C:\\Export", "c:/Export", false},
      {"//server/share", "/server/share", true},
      {"export", "/export", false},
      {"./export", "export", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_text(c.a, c.b, PathStyle::Posix), c.same) << c.a << " | " << c.b;
  }
  // "\" is an ordinary character of the name in the Posix style.
  EXPECT_EQ(split_path(std::string_view("/a\\b"), PathStyle::Posix).names, (std::vector<std::string>{"a\\b"}));
}

TEST(SamePath, FollowsThePlatformsRule) {
  // same_path follows the host's style, so each host checks only its own rule.
  if (host_is_windows()) {
    EXPECT_TRUE(same_path("C:\\Export", "c:/Export/"));
    EXPECT_FALSE(same_path("C:\\Export", "C:\\EXPORT"));
  } else {
    EXPECT_TRUE(same_path("/data/export", "/data//export/"));
    EXPECT_FALSE(same_path("/data/export", "/data/EXPORT"));
    EXPECT_FALSE(same_path("C:\\Export", "c:/Export/"));
  }
}

TEST(IsSameOrInside, ComparesAbsoluteNormalPaths) {
  testing::TempDir tmp("vi-paths-test");
  const fs::path root = tmp.path();
  // The current folder is the temporary one, so a relative "data" becomes root/data in folder_key.
  testing::InFolder here(root);

  struct Case {
    fs::path path;
    fs::path folder;
    bool inside;
  } cases[] = {
      {root / "data", "data", true},  // a relative data folder inside the watched current folder
      {root / "data" / "logs" / "agent.log", "data", true},
      {"data/queue.sqlite", root / "data", true},
      {root, "data", false},
      {root / "data2", "data", false},
      {root / "database", root / "data", false},
      {root / "x" / ".." / "data" / "token.bin", root / "data", true},
      {root / "data" / ".." / "other", root / "data", false},
      {root / "data" / "." / "status.json", root / "data" / ".", true},
      {".", root, true},
      {root, root / "sub" / "..", true},
  };
  // "database" is not inside "data" because whole names compare; "x/../data" and "sub/.." settle
  // by text, though "x" and "sub" do not exist; "." is the current folder, root itself.
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_or_inside(c.path, c.folder), c.inside) << path_to_text(c.path) << " in " << path_to_text(c.folder);
  }
}

TEST(IsSameOrInside, LetterCaseAsTheFileSystemCompares) {
  if (host_is_windows()) {
    // On Windows every name folds, the drive letter too, and the verbatim disk and share forms
    // read as their plain kinds.
    EXPECT_TRUE(is_same_or_inside("c:\\LAB\\Agent\\token.bin", "C:\\Lab\\agent"));
    EXPECT_TRUE(is_same_or_inside("C:\\Lab\\agent", "c:/LAB/"));
    EXPECT_TRUE(is_same_or_inside("\\\\?\\C:\\Lab\\agent\\x", "c:\\lab"));
    EXPECT_TRUE(is_same_or_inside("\\\\SRV\\Share\\Lab", "\\\\?\\UNC\\srv\\share"));
    EXPECT_TRUE(is_same_or_inside(path_from_text("C:\\Lab\\\xC3\x84rger"), path_from_text("C:\\LAB\\\xC3\xA4RGER")));
    EXPECT_FALSE(is_same_or_inside("D:\\Lab\\agent", "C:\\Lab"));
  } else {
    // On Linux names compare exactly: case, "\" and raw bytes all count.
    EXPECT_FALSE(is_same_or_inside("/lab/agent", "/LAB"));
    EXPECT_TRUE(is_same_or_inside("/lab//agent/", "/lab"));
    EXPECT_FALSE(is_same_or_inside("/lab\\agent", "/lab"));
    // Names that are not UTF-8 compare by their bytes.
    EXPECT_TRUE(is_same_or_inside("/lab/\xff/x", "/lab/\xff"));
    EXPECT_FALSE(is_same_or_inside("/lab/\xfe/x", "/lab/\xff"));
  }
}

TEST(NamesBelow, GivesTheNamesDownToTheInnerFolder) {
  // The same check on either host, rooted at a drive or at "/".
  const fs::path root = host_is_windows() ? fs::path("C:\\lab") : fs::path("/lab");
  auto below = names_below(folder_key(root / "export" / "data"), folder_key(root));
  ASSERT_TRUE(below.has_value());
  ASSERT_EQ(below->size(), 2u);
  // Expected names pass through fold_name, so the test holds whether or not the host folds case.
  EXPECT_EQ((*below)[0], fold_name(fs::path("export").native()));
  EXPECT_EQ((*below)[1], fold_name(fs::path("data").native()));
  // The same folder gives an empty list, not no value; an outer folder deeper than the inner gives
  // no value.
  EXPECT_EQ(names_below(folder_key(root), folder_key(root)), std::vector<NativeString>{});
  EXPECT_FALSE(names_below(folder_key(root), folder_key(root / "export")).has_value());
}

}  // namespace
}  // namespace vi::platform

namespace vi::platform {
namespace {

TEST(ResolvedPath, FollowsLinksAsFarAsThePathExists) {
  testing::TempDir dir("vi-resolved");
  const std::filesystem::path real = resolved_path(dir.path());  // the temporary folder may itself be a link
  std::filesystem::create_directories(dir / "data");
  // Expected paths are built on real, so a temporary folder reached through a link still compares
  // equal.
  EXPECT_EQ(resolved_path(dir / "data"), real / "data");
  // What does not exist yet is appended as written, made lexically normal.
  EXPECT_EQ(resolved_path(dir / "data" / "new" / "." / "deeper"), real / "data" / "new" / "deeper");
  // "other" does not exist, so the walk goes up to "data/..", whose real path is that of dir, and
  // appends "other".
  EXPECT_EQ(resolved_path(dir / "data" / ".." / "other"), real / "other");
  {
    testing::InFolder in(dir / "data");
    // A relative path is made absolute against the folder InFolder makes current.
    EXPECT_EQ(resolved_path("sub"), real / "data" / "sub");
  }
  if (host_is_windows()) return;  // Wine makes no symbolic links

  // "link" points at "data", "to-root" at "/", and "chain" at "link", so one case resolves through
  // two links.
  std::filesystem::create_directory_symlink(dir / "data", dir / "link");
  std::filesystem::create_directory_symlink("/", dir / "to-root");
  std::filesystem::create_symlink(dir / "link", dir / "chain");
  struct Case {
    std::filesystem::path given;
    std::filesystem::path resolved;
  } cases[] = {
      {dir / "link", real / "data"},
      {dir / "chain" / "new", real / "data" / "new"},
      {dir / "to-root", "/"},
      {dir / "to-root" / "etc", "/etc"},
      {dir / "to-root" / "var" / "lib" / "vi-not-there", "/var/lib/vi-not-there"},
      {dir / "link" / ".." / "to-root", "/"},  // ".." of an existing link goes up from its target
  };
  // Each result must equal the expected path exactly, so a leftover "." or a trailing separator
  // would fail.
  for (const auto& c : cases) EXPECT_EQ(resolved_path(c.given), c.resolved) << c.given;
}

}  // namespace
}  // namespace vi::platform
