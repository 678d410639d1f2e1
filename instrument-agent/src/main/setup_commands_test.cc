#include "main/setup_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "api/api_error.h"
#include "base/text.h"
#include "platform/current_dir.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/user.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"
#include "testing/fake_server.h"
#include "testing/helper_process.h"
#include "testing/spelling.h"
#include "testing/links.h"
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

// Windows reads a typed folder by its own rules: the trailing dots and
// spaces of names go, and the verbatim forms of a drive and a share are
// their ordinary forms where those name the same folder. Linux reads every
// name as written.
TEST(MakeAbsolute, AFolderIsReadAsTheSystemReadsIt) {
  struct Case {
    const char* in;
    const char* out;
  };
  if (platform::host_is_windows()) {
    const Case cases[] = {
        {"C:\\data\\W.", "C:\\data\\W"},
        {"C:\\data\\W ", "C:\\data\\W"},
        {"C:\\data\\W. . ", "C:\\data\\W"},
        {"C:\\data\\t.\\x", "C:\\data\\t\\x"},
        {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
        {"\\\\?\\C:\\data\\x", "C:\\data\\x"},
        {"\\\\?\\C:\\data\\W.", "\\\\?\\C:\\data\\W."},  // the name "W." itself
        {"\\\\?\\UNC\\srv\\share\\x ", "\\\\?\\UNC\\srv\\share\\x "},
        {"\\\\?\\C:\\data/x", "\\\\?\\C:\\data/x"},  // "/" is part of a name there
    };
    for (const Case& c : cases) {
      auto r = make_absolute(path_from_text(c.in));
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(path_to_text(*r), c.out) << c.in;
    }
    EXPECT_EQ(make_absolute(path_from_text("W.")).value(), cwd() / "W");
  } else {
    const Case cases[] = {{"/data/W.", "/data/W."}, {"/data/W ", "/data/W "}, {"/data/t./x", "/data/t./x"}};
    for (const Case& c : cases) {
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
  testing::write_bytes(config_path(dir.path()), "{}");
  for (int i = 0; i < 2; ++i) {
    StringOutput out;
    auto r = cmd_unenroll(dir.path(), out);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(out.text(),
              "Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
    EXPECT_FALSE(std::filesystem::exists(token_path(dir.path())));
  }
  EXPECT_EQ(testing::read_bytes(config_path(dir.path())), "{}");

  std::filesystem::create_directories(token_path(dir.path()) / "x");
  StringOutput out;
  auto r = cmd_unenroll(dir.path(), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("delete " + path_to_text(token_path(dir.path())) + ": "))
      << r.error().chain();
  EXPECT_EQ(out.text(), "");
}

namespace fs = std::filesystem;

// A data folder (created, as run_command does before a watch command) and
// folders to watch beside it.
class SetupCommands : public ::testing::Test {
 protected:
  SetupCommands() {
    EXPECT_TRUE(ensure_data_dirs(data_));
    fs::create_directories(exports_);
  }

  std::string run(Result<void> (*handler)(const WatchAdd&, const fs::path&, Output&), const WatchAdd& args) {
    return printed(handler(args, data_, out_));
  }
  std::string printed(const Result<void>& r) {
    EXPECT_TRUE(r) << r.error().chain();
    std::string text = out_.text();
    out_ = StringOutput();
    return text;
  }
  std::string error_of(const Result<void>& r) {
    EXPECT_FALSE(r);
    EXPECT_EQ(out_.text(), "");
    return r ? "" : r.error().chain();
  }
  Result<void> add(const fs::path& folder) {
    WatchAdd args;
    args.folder = folder;
    return cmd_watch_add(args, data_, out_);
  }
  std::string config_text() const { return testing::read_bytes(config_path(data_)); }
  AgentConfig config() const {
    auto c = load_config(config_path(data_));
    EXPECT_TRUE(c) << c.error().chain();
    return c ? *c : AgentConfig{};
  }
  static std::string watching(const fs::path& folder, std::string_view mode) {
    return "Watching " + path_to_text(folder) + " (" + std::string(mode) +
           "). A running agent picks this up within a few seconds.\n";
  }
  // The line before it when the watch replaced an earlier one.
  static std::string replaced(const fs::path& folder, std::string_view changed) {
    return "Replaced the earlier watch of " + path_to_text(folder) + " (" +
           (changed.empty() ? std::string("no option changed") : "changed: " + std::string(changed)) + ").\n";
  }

  testing::TempDir dir_{"vi-setup"};
  fs::path data_ = dir_ / "data";
  fs::path exports_ = dir_ / "exports";
  StringOutput out_;
};

TEST_F(SetupCommands, WatchAddStoresTheWatchAndNamesItsEffectiveMode) {
  struct Case {
    bool poll, events;
    const char* mode;
    WatchMode stored;
    std::string before;  // the line of the watch it replaces
  } cases[] = {
      {false, false, "Events", WatchMode::Auto, ""},
      {true, false, "Poll", WatchMode::Poll, replaced(exports_, "mode")},
      {false, true, "Events", WatchMode::Events, replaced(exports_, "mode")},
  };
  for (const auto& c : cases) {
    WatchAdd args;
    args.folder = exports_;
    args.poll = c.poll;
    args.events = c.events;
    EXPECT_EQ(printed(cmd_watch_add(args, data_, out_)), c.before + watching(exports_, c.mode));
    ASSERT_EQ(config().watches.size(), 1u);
    EXPECT_EQ(config().watches[0].mode, c.stored);
  }

  WatchAdd full;
  full.folder = exports_;
  full.remote_prefix = "run1";
  full.no_recursive = true;
  full.include = {"*.ibw", "*.txt"};
  full.exclude = {"~*"};
  full.settle_secs = 0;
  EXPECT_EQ(printed(cmd_watch_add(full, data_, out_)),
            replaced(exports_, "remote prefix, subfolders, mode, include patterns, exclude patterns, settle time") +
                watching(exports_, "Events"));
  const WatchConfig w = config().watches.at(0);
  EXPECT_EQ(w.folder, exports_);
  EXPECT_EQ(w.remote_prefix, "run1");
  EXPECT_FALSE(w.recursive);
  EXPECT_EQ(w.mode, WatchMode::Auto);
  EXPECT_EQ(w.include, (std::vector<std::string>{"*.ibw", "*.txt"}));
  EXPECT_EQ(w.exclude, (std::vector<std::string>{"~*"}));
  EXPECT_EQ(w.settle_secs, 0u);

  // A relative folder is stored absolute and without "." or "..".
  testing::InFolder in(dir_.path());
  fs::create_directories(exports_ / "run 2");
  EXPECT_EQ(printed(add(fs::path(".") / "exports" / ".." / "exports" / "run 2")),
            watching(*platform::current_dir() / "exports" / "run 2", "Events"));
  EXPECT_EQ(config().watches.at(1).folder, *platform::current_dir() / "exports" / "run 2");
}

TEST_F(SetupCommands, WatchAddRefusesWhatItCannotWatchAndWritesNothing) {
  testing::write_bytes(exports_ / "a.csv", "x");
  fs::create_directories(logs_path(data_) / "deep");
  ASSERT_TRUE(add(exports_));
  out_ = StringOutput();
  const std::string before = config_text();
  auto mixed_case = [](fs::path p) {
    std::string text = path_to_text(p);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return path_from_text(text);
  };
  struct Case {
    fs::path folder;
    std::string error;
  } cases[] = {
      {exports_ / "a.csv", path_to_text(exports_ / "a.csv") + " is not a folder this account can see"},
      {exports_ / "missing", path_to_text(exports_ / "missing") + " is not a folder this account can see"},
      {data_, path_to_text(data_) + " is inside the agent's data folder"},
      {logs_path(data_) / "deep", path_to_text(logs_path(data_) / "deep") + " is inside the agent's data folder"},
      {logs_path(data_) / "deep" / "..", path_to_text(logs_path(data_)) + " is inside the agent's data folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(add(c.folder)), c.error) << c.folder;
  if (platform::host_is_windows()) {
    // Windows compares names without regard to case.
    EXPECT_EQ(error_of(add(mixed_case(logs_path(data_)))),
              path_to_text(mixed_case(logs_path(data_))) + " is inside the agent's data folder");
  }

  // A remote prefix that breaks the rule of the remote names: a "." or ".."
  // part in the words of that rule, any other fault with the part named.
  struct Prefix {
    const char* prefix;
    std::string error;
  } prefixes[] = {
      {"../x", "remote prefix \"../x\" must not contain '.' or '..'"},
      {"a\\.", "remote prefix \"a\\\\.\" must not contain '.' or '..'"},
      {"/./", "remote prefix \"/./\" must not contain '.' or '..'"},
      {"a//b/..", "remote prefix \"a//b/..\" must not contain '.' or '..'"},
      {".. ", "remote prefix \".. \" cannot be used: its part \".. \" is empty once its trailing dots and spaces are "
              "removed"},
      {"a/ /b", "remote prefix \"a/ /b\" cannot be used: its part \" \" is empty once its trailing dots and spaces "
                "are removed"},
      {"C:\\x", "remote prefix \"C:\\\\x\" cannot be used: its first part \"C:\" names a drive"},
      {"a//b", "remote prefix \"a//b\" cannot be used: it has an empty part (two separators in a row)"},
  };
  for (const Prefix& p : prefixes) {
    WatchAdd climbing;
    climbing.folder = exports_;
    climbing.remote_prefix = p.prefix;
    EXPECT_EQ(error_of(cmd_watch_add(climbing, data_, out_)), p.error) << p.prefix;
  }
  EXPECT_EQ(config_text(), before);

  // The folder that holds the data folder is no part of it.
  EXPECT_EQ(printed(add(dir_.path())), watching(dir_.path(), "Events"));
}

// The folder of the token's key (Linux) is the agent's own as the data
// folder is: refused by any spelling, before anything is written. Windows
// keeps its keys itself: there is no such folder there.
TEST_F(SetupCommands, WatchAddRefusesTheFolderOfTheKey) {
  if (platform::host_is_windows()) GTEST_SKIP() << "the system keeps the keys";
  const fs::path keys = dir_ / "keys";
  fs::create_directories(keys / "deep");
  platform::set_protect_key_file(keys / "protect.key");
  struct Restore {
    ~Restore() { platform::set_protect_key_file({}); }
  } restore;
  const fs::path link = dir_ / "keys-link";
  if (auto why = testing::make_folder_link(link, keys)) GTEST_SKIP() << *why;

  for (const fs::path& folder : {keys, keys / "deep", keys / "deep" / "..", link, link / "deep"}) {
    const fs::path absolute = *make_absolute(folder);
    EXPECT_EQ(error_of(add(folder)), path_to_text(absolute) + " is inside the folder of the agent's key") << folder;
  }
  EXPECT_FALSE(fs::exists(config_path(data_))) << "nothing written";
  // A folder whose name only begins like it is another folder.
  fs::create_directories(dir_ / "keys2");
  EXPECT_EQ(printed(add(dir_ / "keys2")), watching(dir_ / "keys2", "Events"));
}

TEST_F(SetupCommands, WatchAddComparesWithTheDataFolderMadeAbsolute) {
  // The data folder as a relative --data-dir names it: its own folder and
  // what lies below it are still refused.
  testing::InFolder in(dir_.path());
  const fs::path relative = "data";
  fs::create_directories(data_ / "sub");
  WatchAdd args;
  args.folder = "data/sub";
  auto r = cmd_watch_add(args, relative, out_);
  EXPECT_EQ(error_of(r), path_to_text(*platform::current_dir() / "data" / "sub") + " is inside the agent's data folder");
  args.folder = "./data";
  EXPECT_EQ(error_of(cmd_watch_add(args, fs::path(".") / "exports" / ".." / "data", out_)),
            path_to_text(*platform::current_dir() / "data") + " is inside the agent's data folder");
}

TEST_F(SetupCommands, WatchAddRefusesTheDataFolderSpelledAnotherWay) {
  // A long name, so that Windows gives it a short one.
  const fs::path data = dir_ / "instrument data folder";
  ASSERT_TRUE(ensure_data_dirs(data));
  fs::create_directories(logs_path(data) / "deep");
  auto spelled = testing::other_spelling(data, dir_ / "data-link");
  if (!spelled) GTEST_SKIP() << spelled.error().message();
  struct Case {
    fs::path folder;
    fs::path data_dir;
  } cases[] = {
      {*spelled, data},                   // a link to the data folder watched
      {logs_path(*spelled), data},          // or a folder in it, through the link
      {logs_path(*spelled) / "deep", data},
      {data, *spelled},                   // --data-dir given as a link
      {logs_path(data), *spelled},
  };
  for (const auto& c : cases) {
    WatchAdd args;
    args.folder = c.folder;
    EXPECT_EQ(error_of(cmd_watch_add(args, c.data_dir, out_)),
              path_to_text(c.folder) + " is inside the agent's data folder")
        << path_to_text(c.folder) << " with " << path_to_text(c.data_dir);
  }
  if (!platform::host_is_windows()) {
    // A link to a folder inside it, from somewhere else entirely: the
    // folders above the link's text are not the folders above its target.
    fs::create_directory_symlink(logs_path(data), exports_ / "logs-link");
    WatchAdd args;
    args.folder = exports_ / "logs-link";
    EXPECT_EQ(error_of(cmd_watch_add(args, data, out_)),
              path_to_text(exports_ / "logs-link") + " is inside the agent's data folder");
  }
  EXPECT_FALSE(fs::exists(config_path(data)));

  // The folder that holds the data folder is no part of it, however the
  // data folder is spelled; the walk skips the data folder inside it.
  WatchAdd holder;
  holder.folder = dir_.path();
  EXPECT_EQ(printed(cmd_watch_add(holder, *spelled, out_)), watching(dir_.path(), "Events"));
}

TEST_F(SetupCommands, WatchAddOverAWatchOfTheSameFolderKeepsItsStoredText) {
  fs::create_directories(exports_ / "B");
  ASSERT_TRUE(add(exports_ / "B"));
  ASSERT_TRUE(add(exports_));
  out_ = StringOutput();
  // The same folder written another way: a trailing separator, and on
  // Windows other letter case.
  fs::path respelled = fs::path(exports_.native() + fs::path::preferred_separator);
  if (platform::host_is_windows()) {
    std::string text = path_to_text(respelled);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    respelled = path_from_text(text);
  }
  WatchAdd args;
  args.folder = respelled;
  args.include = {"*.csv"};
  args.poll = true;
  EXPECT_EQ(printed(cmd_watch_add(args, data_, out_)),
            replaced(exports_, "mode, include patterns") + watching(exports_, "Poll"));
  AgentConfig c = config();
  ASSERT_EQ(c.watches.size(), 2u);
  EXPECT_EQ(c.watches[1].folder.native(), exports_.native());  // in its place, its text kept
  EXPECT_EQ(c.watches[1].include, std::vector<std::string>{"*.csv"});
  EXPECT_EQ(c.watches[1].mode, WatchMode::Poll);

  if (!platform::host_is_windows()) {
    // On Linux another letter case is another folder.
    fs::create_directories(exports_ / "b");
    EXPECT_EQ(printed(add(exports_ / "b")), watching(exports_ / "b", "Events"));
    EXPECT_EQ(config().watches.size(), 3u);
    EXPECT_EQ(config().watches[0].folder, exports_ / "B");
  }
}

// One folder spelled another way, which only its identity tells (a link, a
// second mount; on Windows a short name or the device form \\.\C:\...), is
// the watch of that folder: replaced in its place, its text kept, saying so.
TEST_F(SetupCommands, WatchAddOfAFolderWatchedUnderAnotherSpellingReplacesThatWatch) {
  const fs::path folder = exports_ / "instrument export folder";  // long, so that Windows gives it a short name
  fs::create_directories(folder);
  fs::create_directories(exports_ / "other");
  ASSERT_TRUE(add(folder));
  ASSERT_TRUE(add(exports_ / "other"));
  out_ = StringOutput();
  std::vector<fs::path> spellings;
  if (auto spelled = testing::other_spelling(folder, dir_ / "export-link")) spellings.push_back(*spelled);
  if (platform::host_is_windows()) spellings.push_back(path_from_text("\\\\.\\" + path_to_text(folder)));
  // A drive letter mapped to the folder around it, as subst and net use map one.
  std::string unmapped;
  std::optional<testing::MappedDrive> drive = testing::MappedDrive::map(exports_, unmapped);
  if (drive) spellings.push_back(drive->root() / folder.filename());
  if (spellings.empty()) GTEST_SKIP() << "no other spelling of a folder here";
  for (const fs::path& spelling : spellings) {
    SCOPED_TRACE(path_to_text(spelling));
    WatchAdd args;
    args.folder = spelling;
    args.include = {"*.csv"};
    EXPECT_EQ(printed(cmd_watch_add(args, data_, out_)),
              replaced(folder, "include patterns") + watching(folder, "Events"));
    const AgentConfig c = config();
    ASSERT_EQ(c.watches.size(), 2u);
    EXPECT_EQ(c.watches[0].folder.native(), folder.native());
    EXPECT_EQ(c.watches[0].include, std::vector<std::string>{"*.csv"});
    ASSERT_TRUE(add(folder));
    out_ = StringOutput();
  }
}

// The case: an ordinary user who owns the folder that holds the
// export folder put a link of his own in its place. The agent would not read
// it; `watch add` says so at once, as it refuses the data folder.
TEST_F(SetupCommands, WatchAddRefusesAFolderReachedThroughALinkOfAnotherAccount) {
  const fs::path drop = exports_ / "drop";
  fs::create_directories(dir_ / "agent-only" / "sub");
  if (auto why = testing::make_folder_link_of_another(drop, dir_ / "agent-only")) GTEST_SKIP() << *why;
  ASSERT_TRUE(add(exports_));
  out_ = StringOutput();
  const std::string before = config_text();
  const std::string through = " is reached through " + path_to_text(drop) + ", a link that another account owns";
  EXPECT_EQ(error_of(add(drop)), path_to_text(drop) + through);
  EXPECT_EQ(error_of(add(drop / "sub")), path_to_text(drop / "sub") + through);
  EXPECT_EQ(config_text(), before);
}

// The spellings by which Windows reaches one folder make one watch: a
// trailing dot or space, and the verbatim form.
TEST_F(SetupCommands, WatchAddOfOneFolderSpelledAsWindowsReadsItIsOneWatch) {
  if (!platform::host_is_windows()) GTEST_SKIP() << "Linux reads \"exports.\" as a folder of its own";
  ASSERT_TRUE(add(exports_));
  for (const std::string& spelling : {path_to_text(exports_) + ".", path_to_text(exports_) + " ",
                                      "\\\\?\\" + path_to_text(exports_)}) {
    out_ = StringOutput();
    ASSERT_TRUE(add(path_from_text(spelling))) << spelling;
    ASSERT_EQ(config().watches.size(), 1u) << spelling;
    EXPECT_EQ(config().watches[0].folder.native(), exports_.native()) << spelling;
  }
}

// --- a folder this account can see but not list ---------------------------------
//
// Root lists every folder, so as root the command runs in a second process
// as an account without privileges.

constexpr const char* kUnlistableFolder = "VI_WATCH_ADD_UNLISTABLE";

void expect_unlistable_refused(const fs::path& folder, const fs::path& data) {
  StringOutput out;
  WatchAdd args;
  args.folder = folder;
  auto r = cmd_watch_add(args, data, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), path_to_text(folder) + " is not a folder this account can see");
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(fs::exists(config_path(data)));
}

VI_HELPER_PROCESS(WatchAddUnlistableChild) {
  const auto folder = platform::env_text(kUnlistableFolder);
  ASSERT_TRUE(folder) << "run by the watch add tests only";
  ASSERT_TRUE(platform::become_user("nobody"));
  expect_unlistable_refused(path_from_text(*folder) / "locked", path_from_text(*folder) / "data");
}

TEST(WatchAddUnlistable, AFolderThisAccountMaySeeButNotListIsRefused) {
  if (platform::host_is_windows()) GTEST_SKIP() << "folder permissions cannot be set from a test here";
  testing::TempDir dir("vi-setup-unlistable");
  ASSERT_TRUE(ensure_data_dirs(dir / "data"));
  fs::create_directories(dir / "locked");
  // The data folder that another account may enter but not write (made as
  // the program makes it, for root alone, then opened up).
  for (const fs::path& open : {dir.path(), dir / "data"}) {
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  if (!platform::running_as_superuser()) {
    // Its owner may enter it and write in it, but not list it.
    fs::permissions(dir / "locked", fs::perms::owner_write | fs::perms::owner_exec);
    expect_unlistable_refused(dir / "locked", dir / "data");
    fs::permissions(dir / "locked", fs::perms::owner_all);
    return;
  }
  // Root's 0700 folder, added by another account.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  auto child =
      testing::spawn_helper_process("WatchAddUnlistableChild", {{kUnlistableFolder, path_to_text(dir.path())}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

// A watch added again replaces the earlier one whole: an option left out
// takes its default. The line before the usual one says so, and which
// options that changed.
TEST_F(SetupCommands, WatchAddOverAnEarlierWatchSaysWhichOptionsChanged) {
  WatchAdd with_prefix;
  with_prefix.folder = exports_;
  with_prefix.remote_prefix = "run1";
  with_prefix.include = {"*.ibw"};
  WatchAdd plain;
  plain.folder = exports_;
  WatchAdd poll = plain;
  poll.poll = true;
  WatchAdd settle = poll;
  settle.settle_secs = 5;
  WatchAdd excluding = settle;
  excluding.exclude = {"~*"};
  excluding.no_recursive = true;
  struct Case {
    WatchAdd args;
    std::string before;
  } cases[] = {
      {with_prefix, ""},
      {with_prefix, replaced(exports_, "")},
      {plain, replaced(exports_, "remote prefix, include patterns")},
      {plain, replaced(exports_, "")},
      {poll, replaced(exports_, "mode")},
      {settle, replaced(exports_, "settle time")},
      {excluding, replaced(exports_, "subfolders, exclude patterns")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(cmd_watch_add(c.args, data_, out_)),
              c.before + watching(exports_, c.args.poll ? "Poll" : "Events"));
    ASSERT_EQ(config().watches.size(), 1u);
    EXPECT_EQ(config().watches[0].remote_prefix, c.args.remote_prefix) << "the earlier watch replaced whole";
  }
}

// A control character in a folder's name is shown as an escape wherever a
// folder is printed, so that it can neither split the line nor steer the
// terminal; a backslash stays as it is.
TEST_F(SetupCommands, FoldersWithControlCharactersAreShownEscaped) {
  const std::string tricky = "run\t1\x1b[2J\xC2\x85";  // a tab, an escape sequence, U+0085
  AgentConfig c;
  WatchConfig w;
  w.folder = dir_ / path_from_text(tricky);
  c.watches = {w};
  ASSERT_TRUE(save_config(config_path(data_), c));
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string expected = path_to_text(dir_.path()) + sep + "run\\t1\\u{1b}[2J\\u{85}";
  EXPECT_EQ(printed(cmd_watch_list(data_, out_)), expected + "  mode=Events  recursive=true  settle=30s\n");
  // The remote prefix and the patterns come from config.json, which anyone
  // may have edited: escaped too.
  w.remote_prefix = "lab\x1b]0;title\x07";
  w.include = {"*.csv\n", "\xC2\x9b" "2J*"};
  c.watches = {w};
  ASSERT_TRUE(save_config(config_path(data_), c));
  EXPECT_EQ(printed(cmd_watch_list(data_, out_)),
            expected + "  mode=Events  recursive=true  settle=30s  into=lab\\u{1b}]0;title\\u{7}  "
                       "include=*.csv\\n,\\u{9b}2J*\n");

  EXPECT_EQ(printed(cmd_watch_remove(Remove{w.folder}, data_, out_)), "Stopped watching " + expected + ".\n");

  if (platform::host_is_windows()) return;  // no control characters in Windows file names
  fs::create_directories(w.folder);
  const fs::path as_shown = path_from_text(expected);
  EXPECT_EQ(printed(add(w.folder)), watching(as_shown, "Events"));
  EXPECT_EQ(printed(add(w.folder)), replaced(as_shown, "") + watching(as_shown, "Events"));
}

TEST_F(SetupCommands, WatchRemoveDropsEveryWatchOfTheFolder) {
  fs::create_directories(exports_ / "other");
  AgentConfig c;
  for (const fs::path& f : {exports_, exports_ / "other", fs::path(exports_.native() + fs::path::preferred_separator)}) {
    WatchConfig w;
    w.folder = f;
    c.watches.push_back(w);
  }
  ASSERT_TRUE(save_config(config_path(data_), c));
  Remove args{exports_ / "." / "other" / ".." / ""};
  EXPECT_EQ(printed(cmd_watch_remove(args, data_, out_)), "Stopped watching " + path_to_text(exports_ / "") + ".\n");
  ASSERT_EQ(config().watches.size(), 1u);
  EXPECT_EQ(config().watches[0].folder, exports_ / "other");

  const std::string before = config_text();
  EXPECT_EQ(error_of(cmd_watch_remove(Remove{exports_}, data_, out_)),
            path_to_text(exports_) + " is not being watched");
  EXPECT_EQ(config_text(), before);
}

TEST_F(SetupCommands, WatchListShowsOneLinePerWatch) {
  EXPECT_EQ(printed(cmd_watch_list(data_, out_)), "No folders. Add one: vestrana-instrument watch add <folder>\n");
  AgentConfig c;
  c.settle_secs = 30;
  WatchConfig full;
  full.folder = exports_;
  full.remote_prefix = "run1";
  full.include = {"*.ibw", "*.txt"};
  full.exclude = {"*.tmp"};
  WatchConfig zero;
  zero.folder = dir_ / "z";
  zero.settle_secs = 0;
  zero.recursive = false;
  zero.mode = WatchMode::Poll;
  zero.remote_prefix = "";
  WatchConfig own;
  own.folder = dir_ / "o";
  own.settle_secs = 5;
  own.mode = WatchMode::Events;
  // Only a hand edit gives a watch a prefix that breaks the rule of the
  // remote names: the agent leaves that watch out, and the list says why.
  WatchConfig climbing;
  climbing.folder = dir_ / "c";
  climbing.remote_prefix = "../up";
  WatchConfig drive;
  drive.folder = dir_ / "d";
  drive.remote_prefix = "C:x";
  c.watches = {full, zero, own, climbing, drive};
  ASSERT_TRUE(save_config(config_path(data_), c));
  EXPECT_EQ(printed(cmd_watch_list(data_, out_)),
            path_to_text(exports_) + "  mode=Events  recursive=true  settle=30s  into=run1  include=*.ibw,*.txt\n" +
                path_to_text(dir_ / "z") + "  mode=Poll  recursive=false  settle=1s  into=\n" +
                path_to_text(dir_ / "o") + "  mode=Events  recursive=true  settle=5s\n" + path_to_text(dir_ / "c") +
                "  mode=Events  recursive=true  settle=30s  into=../up  not watched: remote prefix \"../up\" must not "
                "contain '.' or '..'\n" +
                path_to_text(dir_ / "d") +
                "  mode=Events  recursive=true  settle=30s  into=C:x  not watched: remote prefix \"C:x\" cannot be "
                "used: its first part \"C:x\" names a drive\n");
}

class EnrollCommand : public ::testing::Test {
 protected:
  EnrollCommand() {
    server_.add_enrolment_code("ABC-123", "tok-1", nlohmann::json{{"id", 7}, {"name", "HPLC 1"}});
    server_.add_enrolment_code("NAMELESS", "tok-2", nlohmann::json{{"id", 8}});
    server_.add_enrolment_code("HOSTILE", "tok-3",
                               nlohmann::json{{"id", 9}, {"name", "\x1b]0;owned\x07\x1b[2JHPLC\nEnrolled as x"}});
  }
  Result<void> enroll(Enroll args) {
    out_ = StringOutput();
    return cmd_enroll(args, data_, out_);
  }
  AgentConfig config() const {
    auto c = load_config(config_path(data_));
    EXPECT_TRUE(c) << c.error().chain();
    return c ? *c : AgentConfig{};
  }

  testing::FakeServer server_;
  testing::TempDir dir_{"vi-enroll"};
  fs::path data_ = dir_ / "data";
  StringOutput out_;
};

TEST_F(EnrollCommand, DeferredLeavesTheCodeAndContactsNobody) {
  auto r = enroll(Enroll{" ABC-123 ", server_.base_url() + "/ ", {dir_ / "a"}, true});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(out_.text(),
            "Code saved; the service exchanges it when it next starts (within 15 minutes of creating the code).\n");
  EXPECT_TRUE(fs::is_directory(logs_path(data_)));
  EXPECT_EQ(config().server, server_.base_url());
  ASSERT_EQ(config().watches.size(), 1u);
  EXPECT_EQ(testing::read_bytes(pending_enrolment_path(data_)),
            pending_enrolment_text(PendingEnrolment{"ABC-123", server_.base_url()}));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(token_path(data_)));

  // A plain-http server that is not this PC is refused before anything is saved.
  fs::remove(pending_enrolment_path(data_));
  auto refused = enroll(Enroll{"ABC-123", "http://example.org", {}, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "server must be an https:// address (got \"http://example.org\")");
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data_)));
  EXPECT_EQ(config().server, server_.base_url());
}

TEST_F(EnrollCommand, NowExchangesTheCodeAndSaysAsWhat) {
  auto r = enroll(Enroll{"ABC-123", server_.base_url(), {}, false});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(out_.text(), "Enrolled as HPLC 1.\nNext: vestrana-instrument watch add <export folder>\n");
  EXPECT_TRUE(read_token(token_path(data_)).value_or(std::nullopt).has_value());
  EXPECT_EQ(config().server, server_.base_url());

  // With folders to watch there is no next step; without a name the
  // instrument is "instrument".
  auto again = enroll(Enroll{"NAMELESS", server_.base_url(), {dir_ / "a", dir_ / "b"}, false});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(out_.text(), "Enrolled as instrument.\n");
  ASSERT_EQ(config().watches.size(), 2u);
  EXPECT_EQ(config().watches[1].folder, dir_ / "b");

  // The name is the server's: it can neither steer the terminal nor forge a line.
  auto hostile = enroll(Enroll{"HOSTILE", server_.base_url(), {}, false});
  ASSERT_TRUE(hostile) << hostile.error().chain();
  EXPECT_EQ(out_.text(), "Enrolled as \\u{1b}]0;owned\\u{7}\\u{1b}[2JHPLC\\nEnrolled as x.\n");
}

TEST_F(EnrollCommand, ARefusedCodeFailsButTheWatchesStaySaved) {
  WatchConfig configured;
  configured.folder = dir_ / "a";
  configured.include = {"*.csv"};
  configured.settle_secs = 9;
  AgentConfig before;
  before.watches = {configured};
  ASSERT_TRUE(ensure_data_dirs(data_));
  ASSERT_TRUE(save_config(config_path(data_), before));

  auto r = enroll(Enroll{"WRONG", server_.base_url(), {dir_ / "a", dir_ / "b"}, false});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<ApiError>(), nullptr) << r.error().chain();
  EXPECT_EQ(r.error().find<ApiError>()->kind(), ApiError::Kind::BadCode);
  EXPECT_EQ(out_.text(), "");
  AgentConfig after = config();
  EXPECT_EQ(after.server, std::string(kDefaultServer));  // only a successful exchange stores the server
  ASSERT_EQ(after.watches.size(), 2u);
  EXPECT_EQ(after.watches[0].folder, dir_ / "a");
  EXPECT_TRUE(after.watches[0].include.empty());  // replaced by the default record
  EXPECT_EQ(after.watches[0].settle_secs, std::nullopt);
  EXPECT_FALSE(fs::exists(token_path(data_)));
}

}  // namespace
}  // namespace vi
