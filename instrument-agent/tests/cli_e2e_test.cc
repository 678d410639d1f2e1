// The program run as a process: exit codes, which stream carries what, and
// the commands that need no server.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/user.h"
#include "program.h"
#include "settings/data_dir.h"
#include "store/queue_store.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

// Appended to every usage error below, so each expected standard error ends with a blank line,
// this hint and a newline, and the comparison is exact.
constexpr std::string_view kHint = "\n\nFor more information, try '--help'.\n";

// Every case checks the whole standard error: the error line, the usage line of the deepest
// command reached, and the hint. Exit code 2 with empty standard output marks a usage error, while
// command failures further down exit with 1. The --limit case passes 4294967296, one above the
// 4294967295 the option accepts.
TEST(ProgramRun, UsageErrorsGoToStandardErrorWithExitCode2) {
  // The arguments given after the program name, and the standard error expected before kHint is
  // added.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"status", "--bogus"}, "error: unexpected argument '--bogus' found\n\nUsage: vestrana-instrument status [OPTIONS]"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n\nUsage: vestrana-instrument [OPTIONS] <COMMAND>"},
      {{"queue", "list", "--limit", "4294967296"},
       "error: invalid value '4294967296' for '--limit <LIMIT>': 4294967296 is not in 0..=4294967295\n\n"
       "Usage: vestrana-instrument queue list [OPTIONS]"},
      {{"watch", "add", "x", "--poll", "--events"},
       "error: the argument '--poll' cannot be used with '--events'\n\n"
       "Usage: vestrana-instrument watch add [OPTIONS] <FOLDER>"},
      {{"--data-dir", "x"},
       "error: 'vestrana-instrument' requires a subcommand but one was not provided\n\n"
       "Usage: vestrana-instrument [OPTIONS] <COMMAND>"},
      {{"enroll"},
       "error: the following required arguments were not provided:\n  <CODE>\n\n"
       "Usage: vestrana-instrument enroll [OPTIONS] <CODE>"},
      {{"watch", "--version"}, "error: unexpected argument '--version' found\n\n"
                               "Usage: vestrana-instrument watch [OPTIONS] <COMMAND>"},
      {{"queue", "list", "--limit"}, "error: a value is required for '--limit <LIMIT>' but none was supplied\n\n"
                                     "Usage: vestrana-instrument queue list [OPTIONS]"},
      {{"status", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times\n\n"
                                       "Usage: vestrana-instrument status [OPTIONS]"},
      // A flag given a value.
      {{"status", "--json=true"}, "error: unexpected argument '--json=true' found\n\n"
                                  "Usage: vestrana-instrument status [OPTIONS]"},
      {{"watch", "add", "x", "--poll=false"}, "error: unexpected argument '--poll=false' found\n\n"
                                              "Usage: vestrana-instrument watch add [OPTIONS] <FOLDER>"},
      {{"queue", "list", "--done="}, "error: unexpected argument '--done=' found\n\n"
                                     "Usage: vestrana-instrument queue list [OPTIONS]"},
      {{"--version=1"}, "error: unexpected argument '--version=1' found\n\n"
                        "Usage: vestrana-instrument [OPTIONS] <COMMAND>"},
  };
  // Each case runs its own process, so no state passes between cases.
  for (const auto& c : cases) {
    auto run = run_agent_program(c.args);
    // The expected message is streamed after each check so that a failure names its case.
    EXPECT_EQ(run.exit_code, 2) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
    EXPECT_EQ(run.err, c.error + std::string(kHint));
  }
}

// Version and help are successes: they go to standard output with exit code 0, and standard error
// stays empty.
TEST(ProgramRun, HelpAndVersion) {
  auto version = run_agent_program({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "vestrana-instrument 0.1.0\n");
  EXPECT_EQ(version.err, "");

  auto help = run_agent_program({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Uploads finished instrument files to Vestrana.\n")) << help.out;
  // service-run is a command the agent accepts (the service test starts it), yet help must not
  // list it.
  EXPECT_EQ(help.out.find("service-run"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // Nothing after a name that needs a subcommand: that command's help, on
  // standard error, exit code 2.
  auto bare = run_agent_program({});
  // help.out was captured above because a bare call must print the same top-level help, but to
  // standard error with exit code 2.
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);
  // A subcommand group named alone prints its own help, which opens with its one-line description,
  // not the top-level help.
  auto queue = run_agent_program({"queue"});
  EXPECT_EQ(queue.exit_code, 2);
  EXPECT_EQ(queue.out, "");
  EXPECT_TRUE(queue.err.starts_with("The upload queue\n\nUsage: vestrana-instrument queue [OPTIONS] <COMMAND>\n"))
      << queue.err;
}

// Standard output that takes no byte (a full disk) fails the program with
// exit code 1, whether it was to carry help, the version or a command's
// lines: a script must not take a cut-off text for the whole.
TEST(ProgramRun, StandardOutputThatCannotBeWrittenIsAnError) {
  // /dev/full, which fails every write with ENOSPC, exists only on Unix-like hosts.
  if (platform::host_is_windows()) GTEST_SKIP() << "Windows has no device that refuses every write";
  testing::TempDir scratch("vi-e2e");
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"--help"}, {"watch", "list", "--data-dir", path_to_text(scratch / "data")}};
  for (const auto& args : cases) {
    // The shell gets the program path as $0 and the arguments as "$@". exec replaces the shell, so
    // the exit code and standard error are the program's own, with only standard output sent to
    // /dev/full.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full",
                                      path_to_text(built_program("vestrana-instrument"))};
    shell.insert(shell.end(), args.begin(), args.end());
    auto run = platform::run_process("/bin/sh", shell, {{"VESTRANA_INSTRUMENT_DIR", ""}});
    // A false result means the process could not be run at all, which is separate from the
    // program's exit code.
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->exit_code, 1) << args[0];
    // Error 28 is ENOSPC, as /dev/full reports. The message is the only line, so nothing was
    // half-printed before it.
    EXPECT_EQ(run->err, "error: write standard output: No space left on device (os error 28)\n") << args[0];
  }
}

TEST(ProgramRun, StatusOfAFolderThatDoesNotExistShowsDefaultsAndCreatesNothing) {
  testing::TempDir scratch("vi-e2e");
  // A non-ASCII folder name checks that the path reaches the program and comes back in its output
  // byte for byte.
  const std::filesystem::path data = scratch / "d\xC3\xA4t\xC3\xA4";  // non-ASCII survives the command line
  const std::string data_text = path_to_text(data);
  auto run = run_agent_program({"status", "--data-dir", data_text});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // With no config.json the settings are the defaults, and a missing queue counts as empty instead
  // of failing status.
  EXPECT_EQ(run.out, "Data folder : " + data_text +
                         "\n"
                         "Server      : https://app.vestrana.com\n"
                         "Instrument  : not enrolled\n"
                         "Service     : not installed\n"
                         "Folders     : 0\n"
                         "Queue       : 0 waiting (0 bytes), 0 failed, 0 uploaded\n");
  // status only reads: the data folder it names must still not exist afterwards.
  EXPECT_FALSE(std::filesystem::exists(data));

  // The same folder through the environment, as JSON.
  auto json_run = run_agent_program({"status", "--json"}, {{"VESTRANA_INSTRUMENT_DIR", data_text}});
  EXPECT_EQ(json_run.exit_code, 0) << json_run.err;
  auto value = json::parse_value(json_run.out);
  ASSERT_TRUE(value) << json_run.out;
  EXPECT_EQ((*value)["dataDir"], data_text);
  EXPECT_EQ((*value)["enrolled"], false);
  // "not installed" in the text form is null in the JSON form.
  EXPECT_EQ((*value)["service"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(data));
}

// Unlike status, queue list needs the queue file and fails when it cannot open it, with exit code
// 1.
TEST(ProgramRun, CommandErrorsGoToStandardErrorWithExitCode1) {
  testing::TempDir scratch("vi-e2e");
  const std::string missing = path_to_text(scratch / "missing");
  auto run = run_agent_program({"queue", "list", "--data-dir", missing});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // Only the start is fixed, because the reason after ": " comes from the operating system.
  EXPECT_TRUE(run.err.starts_with("error: open " + path_to_text(scratch / "missing" / "queue.sqlite") + ": "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  // Exactly one newline: a command error carries no usage text or hint, unlike the usage errors
  // above.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

  // The scratch folder holds no token, yet unenroll still succeeds: a token already absent is not
  // an error.
  auto unenroll = run_agent_program({"unenroll"}, {{"VESTRANA_INSTRUMENT_DIR", path_to_text(scratch.path())}});
  EXPECT_EQ(unenroll.exit_code, 0) << unenroll.err;
  EXPECT_EQ(unenroll.out,
            "Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
}

// A value of config.json that the program refuses names the file, and the
// agent refuses what the commands refuse: a folder that would be resolved
// against whatever folder the program runs in, too.
TEST(ProgramRun, RefusedSettingsNameTheirFile) {
  // config.json is written into an existing data folder, so the refusal comes from its content and
  // not from a missing folder.
  testing::TempDir scratch("vi-e2e");
  const std::filesystem::path data = scratch / "data";
  ASSERT_TRUE(platform::create_directories(data));
  const std::string file = path_to_text(data / "config.json");
  // The file's whole content, and the reason expected after the file name.
  struct Case {
    std::string settings;
    std::string refusal;
  } cases[] = {
      {R"({"rescan_secs": 0})", "settle, rescan, poll and heartbeat intervals must be at least 1 second"},
      {R"({"watches": [{"folder": "exports"}]})", "watch folder \"exports\" must be an absolute path"},
      {R"({"watches": [{"remote_prefix": "run1"}]})", "watch folder \"\" must be an absolute path"},
  };
  for (const auto& c : cases) {
    // Each case replaces the file, so the commands see only that case's settings.
    testing::write_bytes(data / "config.json", c.settings);
    // Commands that only read settings, one that edits them (watch remove), and run all refuse the
    // same file the same way, before printing anything.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"status", "--json"}, {"watch", "list"}, {"watch", "remove", "/x"}, {"run"}}) {
      auto run = run_agent_program(args, {{"VESTRANA_INSTRUMENT_DIR", path_to_text(data)}});
      EXPECT_EQ(run.exit_code, 1) << args[0] << " " << c.settings;
      EXPECT_EQ(run.out, "") << args[0];
      // The message names the file in full, so a user knows which file to edit.
      EXPECT_EQ(run.err, "error: " + file + ": " + c.refusal + "\n") << args[0];
    }
    // After every command, watch remove included, the refused file is still byte for byte what was
    // written: refusing never rewrites it.
    EXPECT_EQ(testing::read_bytes(data / "config.json"), c.settings);
  }
}

// The process's current folder, changed for the life of the guard; the
// programs started meanwhile inherit it.
class CurrentFolder {
 public:
  // The old folder is saved before the change so the destructor can restore it. Both calls use the
  // throwing overload, so a failure raises std::filesystem::error.
  explicit CurrentFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  // The current folder belongs to the whole process, so every other test would see the change if
  // this restore were skipped.
  ~CurrentFolder() { std::filesystem::current_path(before_); }
  // Copying is deleted so the saved folder is restored exactly once.
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path before_;
};

// An empty path is the current folder to every file operation: watch add ""
// watched it, --data-dir "" kept the queue in it. The program runs in a
// folder of the test's own, with a data folder of its own, and neither
// gets anything.
TEST(ProgramRun, AnEmptyPathIsAUsageErrorAndRunsNothing) {
  // data is never created, and here starts empty; the two checks at the end show that nothing was
  // written.
  testing::TempDir scratch("vi-e2e");
  const std::filesystem::path data = scratch / "data";
  const std::filesystem::path here = scratch / "here";
  ASSERT_TRUE(platform::create_directories(here));
  // From here on the program's current folder is `here`, so anything an empty path resolved to
  // would land in it.
  CurrentFolder in_here(here);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"watch", "add", ""}, "error: invalid value '' for '<FOLDER>': a path must not be empty\n\n"
                             "Usage: vestrana-instrument watch add [OPTIONS] <FOLDER>"},
      {{"watch", "remove", ""}, "error: invalid value '' for '<FOLDER>': a path must not be empty\n\n"
                                "Usage: vestrana-instrument watch remove [OPTIONS] <FOLDER>"},
      {{"--data-dir", "", "queue", "list"},
       "error: invalid value '' for '--data-dir <DATA_DIR>': a path must not be empty\n\n"
       "Usage: vestrana-instrument [OPTIONS] <COMMAND>"},
      {{"watch", "list", "--data-dir="},
       "error: invalid value '' for '--data-dir <DATA_DIR>': a path must not be empty\n\n"
       "Usage: vestrana-instrument watch list [OPTIONS]"},
      {{"enroll", "C", "--defer", "--watch", ""},
       "error: invalid value '' for '--watch <WATCH>': a path must not be empty\n\n"
       "Usage: vestrana-instrument enroll [OPTIONS] <CODE>"},
  };
  for (const auto& c : cases) {
    // The environment points at a data folder of the test's own, so a run that went ahead could
    // not touch the real default.
    auto run = run_agent_program(c.args, {{"VESTRANA_INSTRUMENT_DIR", path_to_text(data)}});
    EXPECT_EQ(run.exit_code, 2) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
    // An empty path is refused during parsing with the usage format and exit code 2, the same as
    // the other usage errors.
    EXPECT_EQ(run.err, c.error + std::string(kHint));
  }
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_TRUE(std::filesystem::is_empty(here));
}

// A regular file stands where the data folder should be, once as the folder itself and once as its
// parent; both fail to create.
TEST(ProgramRun, ADataFolderThatCannotBeMadeIsNamed) {
  testing::TempDir scratch("vi-e2e");
  const std::filesystem::path file = scratch / "a file";
  testing::write_bytes(file, "x");
  const std::filesystem::path below = file / "data";
  // Each pair is the arguments and the path the error must name: the folder the program could not
  // make.
  for (const auto& [args, named] : std::vector<std::pair<std::vector<std::string>, std::filesystem::path>>{
           {{"--data-dir", path_to_text(file), "watch", "list"}, file},
           {{"enroll", "C", "--defer", "--data-dir", path_to_text(below)}, below},
       }) {
    auto run = run_agent_program(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: create " + path_to_text(named) + ": ")) << run.err;
    // The message ends with the operating system's error number in parentheses, whatever the
    // reason text is.
    EXPECT_TRUE(run.err.ends_with(")\n") && run.err.find(" (os error ") != std::string::npos) << run.err;
  }
}

// An ordinary account that may not create the data folder (the default one
// on Linux lies in /var/lib): `run` and `enroll` say how to go on. As root
// the program runs as nobody, copied where that account may run it; the
// folder is always one of the test's, never the real default.
TEST(ProgramRun, AnAccountThatMayNotCreateTheDataFolderIsToldHowToGoOn) {
  namespace fs = std::filesystem;
  if (platform::host_is_windows()) GTEST_SKIP() << "folder permissions cannot be set from a test here";
  testing::TempDir scratch("vi-e2e");
  // Read and traverse for everyone, and no write for anyone unless it is added below.
  const auto readable = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // Others may enter the scratch folder, which the account nobody needs in the root branch.
  fs::permissions(scratch.path(), readable | fs::perms::owner_write);
  const fs::path system = scratch / "system";
  fs::create_directories(system);
  const fs::path data = system / "vestrana-instrument";

  fs::path program = built_program("vestrana-instrument");
  std::vector<std::string> as_account;
  // Permission bits do not stop root, so as root the command runs as nobody under setpriv, and the
  // folder itself is left writable by its owner.
  if (platform::running_as_superuser()) {
    auto nobody = platform::account_ids("nobody");
    ASSERT_TRUE(nobody) << "no account nobody";
    fs::create_directories(scratch / "bin");
    fs::permissions(scratch / "bin", readable | fs::perms::owner_write);
    fs::copy_file(program, scratch / "bin" / "vestrana-instrument");
    // The process takes nobody's user and group and drops supplementary groups, so no group of
    // root's grants access.
    as_account = {"--reuid=" + std::to_string(nobody->uid), "--regid=" + std::to_string(nobody->gid),
                  "--clear-groups", path_to_text(scratch / "bin" / "vestrana-instrument")};
    program = "/usr/bin/setpriv";
  } else {
    // Without write on system, creating vestrana-instrument inside it fails with EACCES.
    fs::permissions(system, readable);
  }

  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"run"}, {"enroll", "CODE-1"}, {"enroll", "CODE-1", "--defer"}}) {
    std::vector<std::string> args = as_account;
    args.insert(args.end(), command.begin(), command.end());
    auto run = platform::run_process(program, args,
                                     {{"VESTRANA_INSTRUMENT_DIR", path_to_text(data)}, {"VESTRANA_BACKEND_URL", ""}});
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->exit_code, 1) << command[0] << ": " << run->err;
    EXPECT_EQ(run->out, "") << command[0];
    EXPECT_TRUE(run->err.starts_with("error: create " + path_to_text(data) + ": ")) << run->err;
    // Error 13 is EACCES. Only this case adds advice, which the command-error test above does not
    // expect.
    EXPECT_TRUE(run->err.ends_with(" (os error 13); run as root, or name a folder of your own with --data-dir or "
                                   "VESTRANA_INSTRUMENT_DIR\n"))
        << run->err;
  }
  // A refused creation leaves nothing behind.
  EXPECT_FALSE(fs::exists(data));
  // The owner gets full rights back on system, which the non-root branch made read-only.
  fs::permissions(system, fs::perms::owner_all);
}

class ProgramQueue : public ::testing::Test {
 protected:
  // Rows 1 to `count`, failed, each with `path` and `error`.
  void failed_rows(int count, const std::string& path = "a.csv", const std::string& error = "refused: no") {
    // The rows go straight into the queue store in the data folder, without the program, so each
    // test starts from known ids.
    ASSERT_TRUE(platform::create_directories(data_));
    auto store = open_queue_store(queue_path(data_));
    ASSERT_TRUE(store) << store.error().chain();
    const std::string sha(64, 'a');
    const std::string abs = "/w/" + path;  // NewItem only views its texts
    for (int i = 0; i < count; ++i) {
      NewItem item{"/w", path, path, abs, sha, 5, 1};
      // Rows are inserted in order, so their ids run 1 to count.
      auto id = (*store)->insert_item(item, ItemState::Failed, error);
      ASSERT_TRUE(id) << id.error().chain();
    }
  }
  // The data folder goes first: after "--" every word is a value.
  platform::ProcessOutput cli(std::vector<std::string> args) {
    // A "--" in args must come after --data-dir, or the folder option would be read as ids.
    args.insert(args.begin(), {"--data-dir", path_to_text(data_)});
    return run_agent_program(args);
  }

  testing::TempDir scratch_{"vi-e2e"};
  std::filesystem::path data_ = scratch_ / "data";
};

// The cases share the same 8 failed rows in order. The first retries 3 and 7, and the second
// retries 5 and 6, with -1 read as a value that matches no row. The third, with no ids, retries
// every row still failed: 8 − 4 = 4.
TEST_F(ProgramQueue, IdsAfterDoubleDashAreIds) {
  failed_rows(8);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"queue", "retry", "--", "3", "7"}, "2 file(s) back in the queue.\n"},
      {{"queue", "retry", "5", "--", "6", "-1"}, "2 file(s) back in the queue.\n"},
      {{"queue", "retry", "--"}, "4 file(s) back in the queue.\n"},
  };
  for (const auto& c : cases) {
    auto run = cli(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(ProgramQueue, ListShowsControlCharactersAsEscapes) {
  // The path holds a newline, a tab and a backslash, and the error holds terminal control bytes.
  // The separate "2J" literal keeps 2 and J from being read as more hex digits of the \x9b escape.
  failed_rows(1, "run\n1/a\tb\\c.csv", "refused: \x1b[2Jgone\x7f\xC2\x9b" "2J");
  auto run = cli({"queue", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // One newline only: the newline inside the path must come out escaped.
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_TRUE(run.out.starts_with("#1      failed                5  ")) << run.out;
  EXPECT_TRUE(run.out.ends_with("  run\\n1/a\\tb\\c.csv  (refused: \\u{1b}[2Jgone\\u{7f}\\u{9b}2J)\n")) << run.out;
}

TEST(ProgramRun, ATextArgumentThatIsNotUnicodeIsAUsageError) {
  // Linux: bytes that are not UTF-8; Windows: an unpaired surrogate (in WTF-8).
  auto run = run_agent_program({"enroll", platform::host_is_windows() ? "\xED\xA0\x80" : "\xFF\xFE"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(run.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << run.err;
}

}  // namespace
}  // namespace vi::e2e
