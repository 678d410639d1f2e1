// The setup commands run as a user runs them, against the standalone fake
// server: enrolment (refused, deferred, now), the watched folders, status.
#include <gtest/gtest.h>

#include "base/text.h"
#include "program.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;

class ProgramSetup : public ::testing::Test {
 protected:
  // Only the exports folder is made in advance so that `watch add` accepts it; the data folder is
  // left for the program to create.
  ProgramSetup() { fs::create_directories(exports_); }

  // The program with the data folder and the test's own protection key.
  platform::ProcessOutput cli(std::vector<std::string> args, const fs::path& data) {
    // The data folder goes after the caller's arguments, so every command works on the given
    // folder.
    args.insert(args.end(), {"--data-dir", path_to_text(data)});
    // Every data folder of a test shares one protection key under the scratch folder, passed
    // through the environment.
    return run_agent_program(args, {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}});
  }
  platform::ProcessOutput cli(std::vector<std::string> args) { return cli(std::move(args), data_); }

  static void expect_output(const platform::ProcessOutput& run, const std::string& out) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, out);
  }
  // A failed command exits with 1, prints nothing on stdout and writes exactly one "error: " line.
  static void expect_error(const platform::ProcessOutput& run, const std::string& error) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + error + "\n");
  }

  // The fake server accepts two codes and names the instrument "HPLC 1", which the enrolment
  // message repeats.
  FakeServerProcess server_{{"--code", "E2E-1", "--code", "E2E-2", "--name", "HPLC 1"}};
  testing::TempDir scratch_{"vi-e2e-setup"};
  fs::path data_ = scratch_ / "data";
  fs::path exports_ = scratch_ / "exports";
  std::string exports_text_ = path_to_text(exports_);
};

// The refused code goes first so that the request count at the end includes it.
TEST_F(ProgramSetup, EnrolsRefusedDeferredAndNow) {
  ASSERT_FALSE(server_.url().empty());
  expect_error(cli({"enroll", "WRONG", "--server", server_.url()}),
               "enrolment code not accepted: enrol: this enrolment code is not valid");
  // A refused code leaves no token in the data folder.
  EXPECT_FALSE(fs::exists(data_ / "token.bin"));

  // Deferred: the code waits for the service; nobody is asked.
  const fs::path deferred = scratch_ / "deferred";
  // The deferred code goes into its own data folder, so data_ stays unenrolled for the last step;
  // the status below shows the server address without the trailing slash given here.
  expect_output(cli({"enroll", "E2E-2", "--defer", "--server", server_.url() + "/"}, deferred),
                "Code saved; the service exchanges it when it next starts (within 15 minutes of creating the "
                "code).\n");
  expect_output(cli({"status"}, deferred), "Data folder : " + path_to_text(deferred) +
                                               "\n"
                                               "Server      : " + server_.url() +
                                               "\n"
                                               "Instrument  : not enrolled  (enrolment code waiting for the service)\n"
                                               "Service     : not installed\n"
                                               "Folders     : 0\n"
                                               "Queue       : 0 waiting (0 bytes), 0 failed, 0 uploaded\n");

  // Now, with the server from the environment.
  auto now = run_agent_program({"enroll", "E2E-1", "--data-dir", path_to_text(data_)},
                               {{"VESTRANA_BACKEND_URL", server_.url()},
                                {kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}});
  // No --server here: the address comes only from VESTRANA_BACKEND_URL.
  expect_output(now, "Enrolled as HPLC 1.\nNext: vestrana-instrument watch add <export folder>\n");
  EXPECT_TRUE(fs::exists(data_ / "token.bin"));
  auto requests = server_.get("/fake/requests");
  // Two requests: the refused code and this one, because a deferred code never reaches the server.
  ASSERT_EQ(requests.size(), 2u) << requests.dump();  // the refused code and this one; none deferred
}

TEST_F(ProgramSetup, WatchAddListAndRemove) {
  expect_output(cli({"watch", "list"}), "No folders. Add one: vestrana-instrument watch add <folder>\n");
  // --settle-secs 0 is listed below as settle=1s, while a folder added without it shows the 30s
  // default.
  expect_output(cli({"watch", "add", exports_text_, "--include", "*.csv", "--remote-prefix", "run1", "--settle-secs",
                     "0"}),
                "Watching " + exports_text_ + " (Events). A running agent picks this up within a few seconds.\n");
  // The scratch folder contains the data folder and is still accepted; only a folder inside the
  // data folder is refused, as the check below shows.
  expect_output(cli({"watch", "add", path_to_text(scratch_.path()), "--poll", "--no-recursive"}),
                "Watching " + path_to_text(scratch_.path()) + " (Poll). A running agent picks this up within a few seconds.\n");
  expect_output(cli({"watch", "list"}), exports_text_ + "  mode=Events  recursive=true  settle=1s  into=run1  include=*.csv\n" +
                                            path_to_text(scratch_.path()) + "  mode=Poll  recursive=false  settle=30s\n");

  // A folder inside the agent's data folder is refused by this error.
  expect_error(cli({"watch", "add", path_to_text(data_ / "logs")}),
               path_to_text(data_ / "logs") + " is inside the agent's data folder");
  // A path that does not exist is reported as a folder this account cannot see.
  expect_error(cli({"watch", "add", path_to_text(exports_ / "missing")}),
               path_to_text(exports_ / "missing") + " is not a folder this account can see");
  // A prefix that breaks the rule of the remote names is refused by the
  // command (exit 1), naming the part, and nothing is saved.
  const std::string settings_before = testing::read_bytes(data_ / "config.json");
  // Both refused prefixes are checked against the saved config.json bytes, which must stay
  // unchanged.
  expect_error(cli({"watch", "add", exports_text_, "--remote-prefix", "../x"}),
               "remote prefix \"../x\" must not contain '.' or '..'");
  expect_error(cli({"watch", "add", exports_text_, "--remote-prefix", "a/.. /b"}),
               "remote prefix \"a/.. /b\" cannot be used: its part \".. \" is empty once its trailing dots and spaces "
               "are removed");
  EXPECT_EQ(testing::read_bytes(data_ / "config.json"), settings_before);
  // A folder in an error is escaped as in every other line: it can neither
  // steer the terminal nor forge a line.
  const std::string hostile = path_to_text(exports_ / "run\x1b]0;title\x07\nerror: forged");
  const std::string shown = path_to_text(exports_ / "run") + "\\u{1b}]0;title\\u{7}\\nerror: forged";
  expect_error(cli({"watch", "add", hostile}), shown + " is not a folder this account can see");
  // `watch remove` escapes the path the same way as `watch add`.
  expect_error(cli({"watch", "remove", hostile}), shown + " is not being watched");

  expect_output(cli({"watch", "remove", exports_text_}), "Stopped watching " + exports_text_ + ".\n");
  // A second removal of the same folder is an error, not a silent success.
  expect_error(cli({"watch", "remove", exports_text_}), exports_text_ + " is not being watched");
  // Only the poll-mode entry remains, unchanged by the removal of the other one.
  expect_output(cli({"watch", "list"}), path_to_text(scratch_.path()) + "  mode=Poll  recursive=false  settle=30s\n");
}

}  // namespace
}  // namespace vi::e2e
