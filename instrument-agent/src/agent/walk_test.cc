#include "agent/walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/user.h"
#include "platform/wine.h"
#include "testing/helper_process.h"
#include "testing/odd_files.h"
#include "testing/spelling.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::vector<std::string> rels(const WalkResult& result) {
  std::vector<std::string> out;
  for (const auto& f : result.files) out.emplace_back(f.rel);
  return out;
}

// A walk into a fresh result, the excluded folder read first, as a scan pass
// reads it.
Result<WalkResult> walk_tree(const fs::path& folder, bool recursive, const WatchFilter& filter,
                             const std::optional<fs::path>& excluded) {
  std::optional<ExcludedFolder> own;
  if (excluded) own = read_excluded_folder(*excluded);
  WalkResult result;
  VI_TRY(walk_watch_folder(folder, recursive, filter, own ? &*own : nullptr, result));
  return result;
}

void set_mtime(const fs::path& path, sys_time<nanoseconds> when) {
  fs::last_write_time(path, file_clock::from_sys(time_point_cast<file_clock::duration>(when)));
}

class WalkTest : public ::testing::Test {
 protected:
  // Writes `rel` below the watch folder, making its folders.
  fs::path file(const std::string& rel, std::string_view bytes = "x") {
    fs::path p = root_ / path_from_text(rel);
    fs::create_directories(p.parent_path());
    testing::write_bytes(p, bytes);
    return p;
  }

  // The relative paths of a walk, as a set (for trees whose times are equal
  // only by chance).
  std::set<std::string> walk_set(bool recursive, const std::optional<fs::path>& excluded = std::nullopt,
                                 const WatchFilter& filter = {}) {
    auto result = walk_tree(root_, recursive, filter, excluded);
    EXPECT_TRUE(result) << result.error().message();
    if (!result) return {};
    EXPECT_TRUE(result->messages.empty()) << result->messages.front();
    auto list = rels(*result);
    return {list.begin(), list.end()};
  }

  testing::TempDir tmp_{"vi-walk-test"};
  fs::path root_ = tmp_.path();
};

// The scan walks into the result of its last walk: what it gives must not
// depend on what the result held before, fewer files or more, longer names
// or shorter.
TEST_F(WalkTest, AWalkIntoAnEarlierResultGivesWhatAFreshOneGives) {
  file("a.csv");
  file("sub/a-rather-long-name-of-a-file.csv");
  file("sub/b.tmp");
  file("c.csv");
  WalkResult reused;
  const auto same_as_fresh = [&](const char* when) {
    ASSERT_TRUE(walk_watch_folder(root_, true, {}, nullptr, reused)) << when;
    auto fresh = walk_tree(root_, true, {}, std::nullopt);
    ASSERT_TRUE(fresh) << when;
    ASSERT_EQ(rels(reused), rels(*fresh)) << when;
    for (std::size_t i = 0; i < fresh->files.size(); ++i) {
      EXPECT_EQ(reused.files[i].path, fresh->files[i].path) << when;
      EXPECT_EQ(reused.files[i].size, fresh->files[i].size) << when;
      EXPECT_EQ(reused.files[i].mtime_ns, fresh->files[i].mtime_ns) << when;
    }
    EXPECT_EQ(reused.messages, fresh->messages) << when;
  };
  same_as_fresh("first");
  fs::remove(root_ / "sub" / "a-rather-long-name-of-a-file.csv");
  file("d.csv", "longer contents");
  file("sub/deeper/e-another-rather-long-name.csv");
  same_as_fresh("after changes");
  fs::remove_all(root_ / "sub");
  same_as_fresh("fewer files");
  EXPECT_FALSE(walk_watch_folder(root_ / "missing", true, {}, nullptr, reused));
  EXPECT_TRUE(reused.files.empty()) << "a failed walk leaves no files";
}

TEST_F(WalkTest, RecursiveOrNotDotNamesAndTheFilter) {
  file("a.csv", "hello");
  file("sub/deeper/file.csv");
  file(".git/objects/x.csv");
  file(".hidden.csv");
  file("sub/Thumbs.db");
  file("sub/.cache/b.csv");
  file("notes.txt");

  EXPECT_EQ(walk_set(true), (std::set<std::string>{"a.csv", "sub/deeper/file.csv", "notes.txt"}));
  EXPECT_EQ(walk_set(false), (std::set<std::string>{"a.csv", "notes.txt"}));
  EXPECT_EQ(walk_set(true, std::nullopt, WatchFilter{{"*.csv"}, {}}),
            (std::set<std::string>{"a.csv", "sub/deeper/file.csv"}));

  auto result = walk_tree(root_, false, {}, std::nullopt);
  ASSERT_TRUE(result);
  for (const auto& f : result->files) {
    EXPECT_EQ(fs::path(f.path), root_ / path_from_text(f.rel));
    if (f.rel == "a.csv") {
      EXPECT_EQ(f.size, 5u);
    }
  }
}

TEST_F(WalkTest, LinksAreNotFollowed) {
  testing::TempDir outside("vi-walk-outside");
  testing::write_bytes(outside / "elsewhere.csv", "x");
  file("real.csv");
  std::error_code ec;
  fs::create_directory_symlink(outside.path(), root_ / "linked-folder", ec);
  if (!ec) fs::create_symlink(root_ / "real.csv", root_ / "linked.csv", ec);
  if (ec || !fs::exists(root_ / "linked-folder" / "elsewhere.csv")) {
    GTEST_SKIP() << "no symbolic links here (junctions are tested with the folder listing): " << ec.message();
  }
  EXPECT_EQ(walk_set(true), (std::set<std::string>{"real.csv"}));
}

TEST_F(WalkTest, TheDataFolderIsSkippedHoweverItIsSpelled) {
  file("a.csv");
  file("agent-data/token.bin");
  file("agent-data/logs/agent-2024-01-01.log");
  file("agent-data/pending-enrolment.json");
  file("agent-data2/x.csv");
  file("lab/other.csv");
  const std::set<std::string> expected{"a.csv", "agent-data2/x.csv", "lab/other.csv"};

  testing::InFolder here(root_);
  std::vector<fs::path> spellings = {root_ / "agent-data", "agent-data", fs::path("lab") / ".." / "agent-data",
                                     root_ / "agent-data" / "", root_ / "." / "agent-data"};
  if (platform::host_is_windows()) spellings.push_back(path_from_text(to_lower(path_to_text(root_))) / "AGENT-DATA");
  for (const fs::path& data : spellings) {
    EXPECT_EQ(walk_set(true, data), expected) << path_to_text(data);
  }
  // A data folder deeper down, and one that holds the watch folder itself.
  file("lab/data/queue.sqlite");
  std::set<std::string> with_agent_data = walk_set(true, fs::path("lab") / "data");
  EXPECT_TRUE(with_agent_data.contains("agent-data/token.bin"));
  EXPECT_TRUE(with_agent_data.contains("lab/other.csv"));
  EXPECT_FALSE(with_agent_data.contains("lab/data/queue.sqlite"));
  EXPECT_EQ(walk_set(true, "."), std::set<std::string>{});
  EXPECT_EQ(walk_set(true, root_.parent_path()), std::set<std::string>{});
}

TEST_F(WalkTest, TheDataFolderIsSkippedWhenOnlyItsIdentityTellsItIsThere) {
  // As it happened on a lab PC: the data folder real/data, a link to real,
  // the link watched. Text alone leads the walk into data/.
  const fs::path real = root_ / "real";
  const fs::path data = real / "instrument data";  // long, so that Windows gives it a short name
  file("real/result.csv");
  file("real/instrument data/token.bin");
  file("real/instrument data/logs/agent-2024-01-01.log");
  fs::create_directories(tmp_ / "elsewhere");
  const std::set<std::string> beside_data{"result.csv"};

  // The watch folder reached through another spelling; the data folder as written.
  auto watch = testing::other_spelling(real, tmp_ / "elsewhere" / "link");
  if (!watch) GTEST_SKIP() << watch.error().message();
  auto walked = [](const fs::path& folder, const fs::path& excluded) {
    auto result = walk_tree(folder, true, {}, excluded);
    EXPECT_TRUE(result) << result.error().message();
    std::set<std::string> out;
    if (result) {
      for (const auto& f : result->files) out.emplace(f.rel);
    }
    return out;
  };
  EXPECT_EQ(walked(*watch, data), beside_data);
  // The data folder given through another spelling; the watch folder as written.
  auto spelled_data = testing::other_spelling(data, tmp_ / "elsewhere" / "data-link");
  ASSERT_TRUE(spelled_data) << spelled_data.error().message();
  EXPECT_EQ(walked(real, *spelled_data), beside_data);
  // A watch folder that is the data folder, or lies in it, by identity alone.
  EXPECT_EQ(walked(*spelled_data, data), std::set<std::string>{});
  EXPECT_EQ(walked(data / "logs", *spelled_data), std::set<std::string>{});
  EXPECT_EQ(walked(*watch / "instrument data" / "logs", data), std::set<std::string>{});
  // A data folder that does not exist keeps nothing out.
  EXPECT_EQ(walked(real, tmp_ / "elsewhere" / "no data"),
            (std::set<std::string>{"result.csv", "instrument data/token.bin",
                                   "instrument data/logs/agent-2024-01-01.log"}));
}

// A hard link in a watched folder to one of the agent's own files (made by
// hand, or by a tool that copies with links) is that file: the token, the
// settings and the logs must not go up through it. The data folder lies
// beside the watch folder, where nothing of it is reached by path.
TEST_F(WalkTest, HardLinksToTheDataFolderFilesAreSkipped) {
  testing::TempDir data_tmp("vi-walk-data");
  const fs::path data = data_tmp / "instrument";
  const char* own[] = {"token.bin",    "config.json",      "status.json",      "pending-enrolment.json",
                       "agent.lock",   "queue.sqlite",     "queue.sqlite-wal", "queue.sqlite-shm",
                       "token.tmp-write", "logs/agent-2024-01-01.log"};
  file("exp/result.csv");
  std::error_code ec;
  fs::create_hard_link(root_ / "exp" / "result.csv", root_ / "exp" / "result-copy.csv", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  std::set<std::string> messages;
  for (const char* name : own) {
    const fs::path target = data / path_from_text(name);
    fs::create_directories(target.parent_path());
    testing::write_bytes(target, name);
    // Named so that the filter would take them.
    const fs::path link = root_ / "exp" / "plain" / (path_to_text(target.filename()) + ".csv");
    fs::create_directories(link.parent_path());
    fs::create_hard_link(target, link, ec);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
    messages.insert(path_to_text(link) + ": one of the agent's own files, skipped");
  }

  auto result = walk_tree(root_, true, {}, data);
  ASSERT_TRUE(result) << result.error().message();
  const auto walked = rels(*result);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()),
            (std::set<std::string>{"exp/result.csv", "exp/result-copy.csv"}))
      << "a link between two files of the watch is no concern of the walk";
  EXPECT_EQ(std::set<std::string>(result->messages.begin(), result->messages.end()), messages)
      << "one line for each";

  // Without a data folder to keep out, they are ordinary files.
  auto plain = walk_tree(root_, true, {}, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->files.size(), std::size(own) + 2);
}

// Linux takes no path of 4096 bytes or more: a file deeper than that can be
// listed, through its folder, but never opened by its path, so the walk
// gives it (or the first folder on its way that is that long) apart from the
// files, for the scan to report; it does not look below such a folder.
TEST_F(WalkTest, PathsTooLongForTheSystemAreGivenApart) {
  if (platform::host_is_windows()) {
    GTEST_SKIP() << "Wine hands each call the whole Linux path, whose limit of 4096 bytes comes long before "
                    "Windows' 32,767 characters: no path that long can be made here";
  }
  testing::DeepFolder deep(root_, 4096 - 60);
  const std::string long_file(100, 'f');
  const std::string long_folder(100, 'h');
  deep.write("near.csv", "x");
  deep.write(long_file + ".csv", "x");
  deep.write(long_file + ".tmp", "x");  // refused by the filter: nothing to report
  deep.write(fs::path(long_folder) / "inside.csv", "x");
  deep.write(fs::path("." + long_folder) / "hidden.csv", "x");  // never entered anyway
  file("top.csv");

  auto result = walk_tree(root_, true, {}, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  const std::string deep_rel = path_to_text(deep.path()).substr(path_to_text(root_).size() + 1);
  const auto walked = rels(*result);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()),
            (std::set<std::string>{"top.csv", deep_rel + "/near.csv"}));
  std::set<platform::NativeString> too_long(result->too_long.begin(), result->too_long.end());
  EXPECT_EQ(too_long, (std::set<platform::NativeString>{(deep.path() / (long_file + ".csv")).native(),
                                                        (deep.path() / long_folder).native()}));
  EXPECT_TRUE(result->messages.empty()) << result->messages.front();
}

TEST_F(WalkTest, OldestFirstThenByRelativePathBytes) {
  const auto base = sys_days{2024y / 3 / 1} + 12h;
  set_mtime(file("new.csv"), base + 2s);
  set_mtime(file("a_b.csv"), base);
  set_mtime(file("a/b.csv"), base);
  set_mtime(file("a.csv"), base);
  set_mtime(file("older.csv"), base - 1s);
  auto result = walk_tree(root_, true, {}, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(rels(*result), (std::vector<std::string>{"older.csv", "a.csv", "a/b.csv", "a_b.csv", "new.csv"}));
  EXPECT_EQ(result->files[4].mtime_ns - result->files[1].mtime_ns, 2'000'000'000);
}

TEST_F(WalkTest, ATimeBefore1970IsZeroAndComesFirst) {
  set_mtime(file("b.csv"), sys_days{2020y / 1 / 1});
  const fs::path old = file("z-old.csv");
  std::error_code ec;
  fs::last_write_time(old, file_clock::from_sys(sys_seconds{sys_days{1960y / 1 / 1}}), ec);
  if (ec) GTEST_SKIP() << "the file system cannot store a time before 1970: " << ec.message();
  auto result = walk_tree(root_, true, {}, std::nullopt);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->files.size(), 2u);
  EXPECT_EQ(result->files[0].rel, "z-old.csv");
  EXPECT_EQ(result->files[0].mtime_ns, 0);
}

TEST_F(WalkTest, AFolderThatCannotBeListedFailsTheWalk) {
  file("plain.txt");
  for (const fs::path& p : {root_ / "missing", root_ / "plain.txt"}) {
    auto result = walk_tree(p, true, {}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos) << result.error().message();
  }
}

TEST_F(WalkTest, ATreeDeeperThan300Levels) {
  fs::path deep = root_;
  std::string rel;
  for (int i = 0; i < 310; ++i) {
    deep /= "d";
    rel += "d/";
  }
  // Past the classic length limit, Windows wants the extended-length form.
  fs::path make = platform::host_is_windows() ? fs::path(L"\\\\?\\" + deep.wstring()) : deep;
  std::error_code ec;
  fs::create_directories(make, ec);
  ASSERT_FALSE(ec) << ec.message();
  testing::write_bytes(make / "bottom.csv", "x");
  testing::write_bytes(root_ / "top.csv", "x");
  EXPECT_EQ(walk_set(true), (std::set<std::string>{"top.csv", rel + "bottom.csv"}));
}

TEST_F(WalkTest, NamesThatAreNotValidTextKeepTheirBytesInThePath) {
  const fs::path bad = platform::host_is_windows() ? fs::path(std::wstring(L"\xD800-run.csv"))
                                                   : fs::path(std::string("\xFF-run.csv"));
  if (!platform::write_file(root_ / bad, "x") || !fs::exists(root_ / bad)) {
    GTEST_SKIP() << "the file system refuses such names";
  }
  auto result = walk_tree(root_, true, {}, std::nullopt);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(result->files[0].rel, "\xEF\xBF\xBD-run.csv");
  EXPECT_EQ(fs::path(result->files[0].path), root_ / bad);
}

// --- a subfolder that cannot be listed -----------------------------------------
//
// Root reads every folder, so as root the walk runs in a second process as
// an account without privileges.

constexpr const char* kUnlistableRoot = "VI_WALK_UNLISTABLE_ROOT";

void expect_one_message_for_the_locked_folder(const fs::path& root) {
  auto result = walk_tree(root, true, {}, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(rels(*result), (std::vector<std::string>{"open/b.csv"}));
  ASSERT_EQ(result->messages.size(), 1u);
  EXPECT_TRUE(result->messages[0].starts_with(path_to_text(root / "locked") + ": ")) << result->messages[0];
}

VI_HELPER_PROCESS(WalkUnlistableChild) {
  const auto root = platform::env_text(kUnlistableRoot);
  ASSERT_TRUE(root) << "run by the walk tests only";
  ASSERT_TRUE(platform::become_user("nobody"));
  expect_one_message_for_the_locked_folder(path_from_text(*root));
}

TEST_F(WalkTest, ASubfolderThatCannotBeListedGivesOneMessage) {
  if (platform::host_is_windows()) GTEST_SKIP() << "folder permissions cannot be set from a test here";
  file("locked/a.csv");
  file("open/b.csv");
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "locked", fs::perms::none);
  if (!platform::running_as_superuser()) {
    expect_one_message_for_the_locked_folder(root_);
  } else {
    auto child = testing::spawn_helper_process("WalkUnlistableChild", {{kUnlistableRoot, path_to_text(root_)}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait().value_or(-1), 0);
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace vi
