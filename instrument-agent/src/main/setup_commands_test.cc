#include "main/setup_commands.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/current_dir.h"
#include "platform/env.h"
#include "settings/token.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

std::filesystem::path cwd() { return *platform::current_dir(); }

TEST(MakeAbsolute, JoinsRelativePathsToTheCurrentFolderWithoutDotComponents) {
  const std::filesystem::path here = cwd();
  auto with_separator = [](const std::filesystem::path& p) {
    return std::filesystem::path(p.native() + std::filesystem::path::preferred_separator);
  };
  struct Case {
    std::filesystem::path in;
    std::filesystem::path out;
  } cases[] = {
      {"exports", here / "exports"},
      {"./exports", here / "exports"},
      {"exports/./run/..", here / "exports"},
      {"exports/", with_separator(here / "exports")},  // a trailing separator stays
      {"exports/.", here / "exports"},
      {"a/b/../", with_separator(here / "a")},
      {"a/../..", here.parent_path()},
  };
  for (const auto& c : cases) {
    auto r = make_absolute(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->native(), c.out.native()) << c.in;
  }
}

TEST(MakeAbsolute, AbsolutePathsAreOnlyMadeNormal) {
  if (platform::host_is_windows()) {
    struct Case {
      const char* in;
      const char* out;
    } cases[] = {
        {"C:\\data\\.\\exports", "C:\\data\\exports"},
        {"C:\\data\\x\\..\\exports\\", "C:\\data\\exports\\"},
        {"C:/data/exports", "C:\\data\\exports"},
        {"\\\\server\\share\\.\\export", "\\\\server\\share\\export"},
        {"\\\\?\\C:\\data\\.\\x", "\\\\?\\C:\\data\\.\\x"},  // "." is a name in this form
    };
    for (const auto& c : cases) {
      auto r = make_absolute(path_from_text(c.in));
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(path_to_text(*r), c.out) << c.in;
    }
    // A root without a drive takes the current folder's drive.
    auto rooted = make_absolute(path_from_text("\\exports"));
    ASSERT_TRUE(rooted);
    EXPECT_EQ(*rooted, cwd().root_name() / "\\exports");
  } else {
    struct Case {
      const char* in;
      const char* out;
    } cases[] = {
        {"/data/./exports", "/data/exports"},
        {"/data/x/../exports/", "/data/exports/"},
        {"/data//exports", "/data/exports"},
        {"/..", "/"},
        {"/data/a\\.\\b", "/data/a\\.\\b"},  // "\" is an ordinary character
        {"/d\xFF/./x", "/d\xFF/x"},
    };
    for (const auto& c : cases) {
      auto r = make_absolute(std::filesystem::path(c.in));
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->native(), std::filesystem::path(c.out).native()) << c.in;
    }
  }
}

TEST(MakeAbsolute, ACurrentFolderThatIsGoneIsTheSystemsError) {
  if (platform::host_is_windows()) GTEST_SKIP() << "Windows will not delete the current folder of a process";
  const std::filesystem::path before = cwd();
  {
    testing::TempDir dir("vi-cwd");
    std::filesystem::create_directories(dir / "gone");
    std::filesystem::current_path(dir / "gone");
    std::filesystem::remove(dir / "gone");
    auto r = make_absolute("x");
    std::filesystem::current_path(before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
    auto absolute = make_absolute("/x/./y");
    ASSERT_TRUE(absolute);
  }
}

TEST(Unenroll, RemovesTheTokenAndSaysSoAlsoWhenThereIsNone) {
  testing::TempDir dir("vi-unenroll");
  testing::write_bytes(token_path(dir.path()), "blob");
  testing::write_bytes(dir / "config.json", "{}");
  for (int i = 0; i < 2; ++i) {
    StringOutput out;
    auto r = cmd_unenroll(dir.path(), out);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(out.text(),
              "Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
    EXPECT_FALSE(std::filesystem::exists(token_path(dir.path())));
  }
  EXPECT_EQ(testing::read_bytes(dir / "config.json"), "{}");

  std::filesystem::create_directories(token_path(dir.path()) / "x");
  StringOutput out;
  auto r = cmd_unenroll(dir.path(), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("delete " + path_to_text(token_path(dir.path())) + ": "))
      << r.error().chain();
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vi
