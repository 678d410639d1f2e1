// The program run as a process: exit codes, which stream carries what, and
// the commands that need no server.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "program.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

constexpr std::string_view kHint = "\n\nFor more information, try '--help'.\n";

TEST(ProgramRun, UsageErrorsGoToStandardErrorWithExitCode2) {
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
  };
  for (const auto& c : cases) {
    auto run = run_agent_program(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
    EXPECT_EQ(run.err, c.error + std::string(kHint));
  }
}

TEST(ProgramRun, HelpAndVersion) {
  auto version = run_agent_program({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "vestrana-instrument 0.1.0\n");
  EXPECT_EQ(version.err, "");

  auto help = run_agent_program({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Uploads finished instrument files to Vestrana.\n")) << help.out;
  EXPECT_EQ(help.out.find("service-run"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // Nothing after a name that needs a subcommand: that command's help, on
  // standard error, exit code 2.
  auto bare = run_agent_program({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);
  auto queue = run_agent_program({"queue"});
  EXPECT_EQ(queue.exit_code, 2);
  EXPECT_EQ(queue.out, "");
  EXPECT_TRUE(queue.err.starts_with("The upload queue\n\nUsage: vestrana-instrument queue [OPTIONS] <COMMAND>\n"))
      << queue.err;
}

TEST(ProgramRun, StatusOfAFolderThatDoesNotExistShowsDefaultsAndCreatesNothing) {
  testing::TempDir scratch("vi-e2e");
  const std::filesystem::path data = scratch / "d\xC3\xA4t\xC3\xA4";  // non-ASCII survives the command line
  const std::string data_text = path_to_text(data);
  auto run = run_agent_program({"status", "--data-dir", data_text});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Data folder : " + data_text +
                         "\n"
                         "Server      : https://app.vestrana.com\n"
                         "Instrument  : not enrolled\n"
                         "Service     : not installed\n"
                         "Folders     : 0\n"
                         "Queue       : 0 waiting (0 bytes), 0 failed, 0 uploaded\n");
  EXPECT_FALSE(std::filesystem::exists(data));

  // The same folder through the environment, as JSON.
  auto json_run = run_agent_program({"status", "--json"}, {{"VESTRANA_INSTRUMENT_DIR", data_text}});
  EXPECT_EQ(json_run.exit_code, 0) << json_run.err;
  auto value = json::parse_value(json_run.out);
  ASSERT_TRUE(value) << json_run.out;
  EXPECT_EQ((*value)["dataDir"], data_text);
  EXPECT_EQ((*value)["enrolled"], false);
  EXPECT_EQ((*value)["service"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(ProgramRun, CommandErrorsGoToStandardErrorWithExitCode1) {
  testing::TempDir scratch("vi-e2e");
  const std::string missing = path_to_text(scratch / "missing");
  auto run = run_agent_program({"queue", "list", "--data-dir", missing});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("error: open " + path_to_text(scratch / "missing" / "queue.sqlite") + ": "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

  auto unenroll = run_agent_program({"unenroll"}, {{"VESTRANA_INSTRUMENT_DIR", path_to_text(scratch.path())}});
  EXPECT_EQ(unenroll.exit_code, 0) << unenroll.err;
  EXPECT_EQ(unenroll.out,
            "Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
}

TEST(ProgramRun, ATextArgumentThatIsNotUnicodeIsAUsageError) {
  // Linux: bytes that are not UTF-8; Windows: an unpaired surrogate (in WTF-8).
  auto run = run_agent_program({"enroll", platform::host_is_windows() ? "\xED\xA0\x80" : "\xFF\xFE"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(run.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << run.err;
}

}  // namespace
}  // namespace vi::e2e
