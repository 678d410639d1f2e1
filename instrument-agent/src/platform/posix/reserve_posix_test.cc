// What keeps a rename from replacing a file on Linux, found beforehand: the
// immutable and append-only marks (of the file, or of its folder for an
// append-only one), and a sticky folder where neither the folder nor the file
// is the account's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "platform/env.h"
#include "platform/reserve.h"
#include "platform/user.h"
#include "testing/file_mark.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using testing::FileMark;

struct MarkCase {
  std::string name;
  bool on_folder;
  FileMark::Kind kind;
  std::string refusal;  // "": replaceable all the same
};

class MarkedFiles : public ::testing::TestWithParam<MarkCase> {};

// Also for a data folder reached through a symbolic link: the rename acts
// on the folder linked to, and so does the check.
TEST_P(MarkedFiles, AreFoundBeforehand) {
  const MarkCase& c = GetParam();
  testing::TempDir dir{"vi-reserve-marks"};
  testing::TempDir links{"vi-reserve-links"};
  fs::create_directory_symlink(dir.path(), links / "data");
  testing::write_bytes(dir / "token.bin", "old");
  FileMark mark(c.on_folder ? dir.path() : dir / "token.bin", c.kind);
  if (mark.why_not()) GTEST_SKIP() << *mark.why_not();

  for (const fs::path& folder : {dir.path(), links / "data"}) {
    SCOPED_TRACE(path_to_text(folder));
    auto checked = check_replaceable(folder / "token.bin");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().chain();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().chain(), c.refusal);
    }
    // Nothing there yet: only the folder's mark counts.
    auto none = check_replaceable(folder / "config.json");
    EXPECT_EQ(none.has_value(), !c.on_folder || c.refusal.empty()) << (none ? "" : none.error().chain());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkedFiles,
    ::testing::Values(MarkCase{"ImmutableFile", false, FileMark::Kind::Immutable, "it is marked immutable or append-only"},
                      MarkCase{"AppendOnlyFile", false, FileMark::Kind::AppendOnly,
                               "it is marked immutable or append-only"},
                      MarkCase{"AppendOnlyFolder", true, FileMark::Kind::AppendOnly,
                               "its folder is marked immutable or append-only"},
                      MarkCase{"ImmutableFolder", true, FileMark::Kind::Immutable,
                               "its folder is marked immutable or append-only"}),
    [](const auto& info) { return info.param.name; });

constexpr const char* kStickyFolder = "VI_RESERVE_STICKY_FOLDER";

// As an account that owns neither the folder nor root's file in it.
VI_HELPER_PROCESS(StickyFolderAsAnotherAccount) {
  const auto folder = env_text(kStickyFolder);
  ASSERT_TRUE(folder) << "run by the sticky folder test only";
  ASSERT_TRUE(become_user("nobody"));
  const fs::path dir = path_from_text(*folder);
  auto roots = check_replaceable(dir / "token.bin");
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().chain(), "its folder is sticky, and neither the folder nor the file belongs to this account");
  // A file of its own, or none yet, it may replace.
  testing::write_bytes(dir / "config.json", "own");
  EXPECT_TRUE(check_replaceable(dir / "config.json"));
  EXPECT_TRUE(check_replaceable(dir / "status.json"));
}

TEST(StickyFolder, OnlyTheOwnersReplaceAFile) {
  if (!running_as_superuser()) GTEST_SKIP() << "another account's file in a sticky folder needs root to make";
  testing::TempDir dir{"vi-reserve-sticky"};
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  testing::write_bytes(dir / "token.bin", "root's");
  EXPECT_TRUE(check_replaceable(dir / "token.bin"));  // root passes the rule
  auto child = testing::run_helper_process("StickyFolderAsAnotherAccount", {{kStickyFolder, path_to_text(dir.path())}});
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
}

}  // namespace
}  // namespace vi::platform
