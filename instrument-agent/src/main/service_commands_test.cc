/*
 * Tests the service command handlers against a FakeServiceManager, which records each call as text
 * and can be set to fail a named step, over a private temporary data folder. The fixture clears
 * the password variable before and after each test and starts the fake as installed and stopped.
 * The tests check the printed lines, the order of the recorded manager calls and the data folder's
 * files. They show that refusals come before anything is written, that a failing step returns its
 * own error and prints nothing, that a relative folder is registered absolute and that uninstall
 * names the registered folder.
 */
#include "main/service_commands.h"

#include <gtest/gtest.h>

#include "base/arg_quote.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/os_words.h"
#include "platform/process.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "testing/fake_service_manager.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

using Calls = std::vector<std::string>;

// The arguments of `service install` with `set` applied.
template <class F>
Install args(F set) {
  // A default Install with only the fields that the test's lambda sets, so each test names just
  // what it changes.
  Install a;
  set(a);
  return a;
}
// Printed after the success line when the saved settings hold no watch.
constexpr const char* kHint = "Add the export folder: vestrana-instrument watch add <folder>\n";

class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() {
    // Cleared so that a value left in the environment cannot reach a test that expects no
    // password.
    platform::unset_env(kPasswordVar);
    manager_.state = 1u;  // installed and stopped
  }
  // Cleared again because some tests set it, and it would otherwise leak into later tests.
  ~ServiceCommands() override { platform::unset_env(kPasswordVar); }

  Result<void> install(Install args) { return cmd_service_install(args, data_, out_, manager_); }
  // The recorded text of the step that secures data_ for the virtual service account.
  std::string secure_call() const { return "secure " + path_to_text(data_) + " NT SERVICE\\vestrana-instrument"; }

  static constexpr const char* kPasswordVar = "VI_TEST_SERVICE_PASSWORD";
  testing::TempDir dir_{"vi-service-cmd", testing::private_scratch_root()};
  std::filesystem::path data_ = dir_ / "data";
  StringOutput out_;
  testing::FakeServiceManager manager_;
};

TEST_F(ServiceCommands, InstallSavesTheSettingsInstallsStartsAndSaysSo) {
  // The data folder that later commands take without --data-dir.
  platform::set_env("VESTRANA_INSTRUMENT_DIR", path_to_text(data_));
  Result<void> installed = install(args([](Install& a) { a.server = " https://lab.example.org// "; }));
  // Unset before the assertion, so a failed install still leaves the variable unset for later
  // tests.
  platform::unset_env("VESTRANA_INSTRUMENT_DIR");
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(out_.text(), std::string("Service installed and started.\n") + kHint);
  // Checked once: what was checked is held and installed.
  EXPECT_EQ(manager_.calls(), (Calls{"check - no-password", "prepare NT SERVICE\\vestrana-instrument", "create",
                                     secure_call(), "open 16", "start", "close"}));
  // install_service saved config.json in the data folder it was given.
  auto config = load_config(config_path(data_));
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->server, "https://lab.example.org");
  EXPECT_EQ(manager_.created->program, *platform::current_executable());
  // Without enroll no pending enrolment is written.
  EXPECT_FALSE(std::filesystem::exists(pending_enrolment_path(data_)));
}

// A data folder that later commands do not take by default: the hint
// names it, so that the watch goes where the service reads it.
TEST_F(ServiceCommands, TheHintNamesADataFolderThatIsNotTheDefault) {
  // The first case is expected to pass through data_dir_option unquoted, which needs the temporary
  // folder's text to hold only the allowed characters.
  const std::string dir = path_to_text(dir_.path());
  const bool windows = platform::host_is_windows();
  // On POSIX, "lab data" needs single quotes for its space, and "it's" closes the quote, adds an
  // escaped quote and reopens it: 'dir/it'\''s'.
  struct Case {
    std::string name;
    std::string option;  // as a shell there takes it back
  } cases[] = {
      {"data", path_to_text(dir_ / "data")},
      {"lab data", windows ? quote_windows_arg(path_to_text(dir_ / "lab data")) : "'" + dir + "/lab data'"},
      {"it's", windows ? quote_windows_arg(path_to_text(dir_ / "it's")) : "'" + dir + "/it'\\''s'"},
  };
  // A fresh manager and output per case, so nothing from an earlier case is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServiceManager manager;
    manager.state = 1u;
    StringOutput out;
    // no_start gives "Service installed." with no "and started"; these folders are not the default
    // one, since the fixture leaves the data folder variable unset.
    const Result<void> r = cmd_service_install(args([](Install& a) { a.no_start = true; }), dir_ / c.name, out, manager);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(out.text(),
              "Service installed.\nAdd the export folder: vestrana-instrument watch add <folder> --data-dir " + c.option +
                  "\n");
  }
}

TEST_F(ServiceCommands, InstallWithoutStartAndWithWatchedFolders) {
  AgentConfig config;
  // A watch already saved means the hint is not printed, and install must keep it.
  config.watches.push_back(WatchConfig{dir_ / "exports", std::nullopt, true, WatchMode::Auto, {}, {}, std::nullopt});
  ASSERT_TRUE(std::filesystem::create_directories(data_));
  ASSERT_TRUE(save_config(config_path(data_), config));

  ASSERT_TRUE(install(args([](Install& a) { a.no_start = true; })));
  EXPECT_EQ(out_.text(), "Service installed.\n");
  // With no_start the sequence ends at secure: no open or start follows.
  EXPECT_EQ(manager_.calls().back(), secure_call());
  auto kept = load_config(config_path(data_));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->watches.size(), 1u);
}

TEST_F(ServiceCommands, AnEnrolmentCodeWaitsForTheServiceBeforeItStarts) {
  // Every install step succeeds; only the final start fails.
  manager_.failures["start"] = Error("IO error in winapi call");
  auto r = install(args([](Install& a) {
    // Saved trimmed as "ABCD-1234", with the server's trailing slash dropped.
    a.enroll = "  ABCD-1234 ";
    a.server = "https://lab.example.org/";
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "IO error in winapi call");
  // The success line is printed only after the start, so a failed start leaves the output empty.
  EXPECT_EQ(out_.text(), "") << "no success line after a failed start";
  // Written before the start was tried.
  EXPECT_EQ(testing::read_bytes(pending_enrolment_path(data_)),
            "{\"code\":\"ABCD-1234\",\"server\":\"https://lab.example.org\"}");
}

TEST_F(ServiceCommands, ThePasswordComesFromTheNamedVariable) {
  auto unset = install(args([](Install& a) {
    a.account = "LAB\\svc";
    a.password_env = kPasswordVar;
  }));
  // The unset variable is refused before make_absolute or any manager call.
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().chain(), std::string("environment variable ") + kPasswordVar + " is not set");
  EXPECT_FALSE(std::filesystem::exists(data_)) << "nothing read or written";
  EXPECT_EQ(manager_.calls(), Calls{}) << "the password comes first";

  // Valid UTF-8 containing a space, so it passes the check and reaches the manager unchanged.
  platform::set_env(kPasswordVar, "p\xC3\xA4ss word");
  ASSERT_TRUE(install(args([](Install& a) {
    a.account = "LAB\\svc";
    a.password_env = kPasswordVar;
  })));
  EXPECT_EQ(manager_.created->account, "LAB\\svc");
  EXPECT_EQ(manager_.created->password, "p\xC3\xA4ss word");
}

// A refused install leaves the data folder as it found it (config.json is
// not written, "logs" not made) and asks the manager for nothing but its
// account rules: no key folder, no service, no permissions.
TEST_F(ServiceCommands, EveryRefusalComesBeforeTheSettingsAndTheManager) {
  // Earlier settings placed beside a foreign file, to show the foreign file alone causes the
  // refusal.
  const std::string settings = "{\"server\": \"https://old.example.org\"}";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // the data folder's, none: no folder
    bool password;
    std::string error;
    std::optional<std::string> code = std::nullopt;
  } cases[] = {
      {"a folder with a file of its own", {{"thesis.docx", "chapter 1"}}, false,
       "the data folder " + path_to_text(data_) +
           " holds thesis.docx, which is not the agent's; give the service a folder of its own"},
      {"settings beside someone's files", {{".bashrc", "PS1=lab"}, {"config.json", settings}}, false,
       "the data folder " + path_to_text(data_) +
           " holds .bashrc, which is not the agent's; give the service a folder of its own"},
      {"the virtual account with a password", {}, true,
       "the virtual service account has no password; drop --password-env"},
      // The service would refuse it at every start, and nothing could tell.
      {"a blank enrolment code", {}, false, "the enrolment code is empty", " \t "},
  };
  // Set for every case; only the case with password true names it.
  platform::set_env(kPasswordVar, "pw");
  for (const auto& c : cases) {
    // Each case starts with no data folder; a case with no files keeps it that way.
    std::filesystem::remove_all(data_);
    for (const auto& [name, bytes] : c.files) {
      std::filesystem::create_directories(data_);
      testing::write_bytes(data_ / name, bytes);
    }
    testing::FakeServiceManager manager;
    StringOutput out;
    Install install;
    if (c.password) install.password_env = kPasswordVar;
    install.enroll = c.code;
    auto r = cmd_service_install(install, data_, out, manager);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().chain(), c.error) << c.what;
    EXPECT_EQ(out.text(), "") << c.what;
    // Only the manager's check step may have run.
    for (const std::string& call : manager.calls()) EXPECT_TRUE(call.starts_with("check ")) << c.what << ": " << call;
    // A case with no files must not have made the data folder.
    if (c.files.empty()) {
      EXPECT_FALSE(std::filesystem::exists(data_)) << c.what;
      continue;
    }
    // Exactly the placed files remain, so neither config.json nor logs was added.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_), std::filesystem::directory_iterator()),
              std::ssize(c.files))
        << c.what;
    for (const auto& [name, bytes] : c.files) {
      EXPECT_EQ(testing::read_bytes(data_ / name), bytes) << c.what << ": " << name;
    }
  }
}

// The command runs the install's one sequence (service/service_install.h
// install_service, whose steps its own tests take one by one): a step that
// fails ends the command with that step's error, and nothing is printed.
TEST_F(ServiceCommands, AFailingInstallStepEndsTheCommandWithItsError) {
  // Each step in turn fails alone, in the order the sequence runs them.
  for (const char* step : {"check", "prepare", "create", "secure"}) {
    std::filesystem::remove_all(data_);
    testing::FakeServiceManager manager;
    manager.failures[step] = Error(std::string("the ") + step + " step failed");
    StringOutput out;
    auto r = cmd_service_install(args([](Install& a) { a.enroll = "ABCD-1234"; }), data_, out, manager);
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error().chain(), std::string("the ") + step + " step failed") << step;
    EXPECT_EQ(out.text(), "") << step;
    // The code is kept only once the service is registered and secured.
    EXPECT_FALSE(std::filesystem::exists(pending_enrolment_path(data_))) << step;
    // The last recorded call is the failing step, so nothing after it ran.
    EXPECT_EQ(manager.calls().back().substr(0, std::string(step).size()), step) << step;
  }
}

TEST_F(ServiceCommands, TheManagersAccountRulesComeBeforeAnythingElse) {
  // The check step's error is passed through word for word.
  manager_.failures["check"] = Error("--account is required: name the user that runs the service");
  auto r = install({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "--account is required: name the user that runs the service");
  // Refused by the check, before the data folder is made.
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(ServiceCommands, ARelativeDataFolderIsRegisteredAbsolute) {
  std::filesystem::create_directories(dir_ / "sub");
  // The service starts in another working folder: it must be given the folder
  // that this command wrote and secured.
  const std::filesystem::path absolute = data_;
  // Relative to a working folder of the test's own, restored afterwards.
  struct WorkingFolder {
    // The destructor restores the working folder even when an assertion ends the test early.
    std::filesystem::path before = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(before); }
  } restore;
  std::filesystem::current_path(dir_.path() / "sub");
  // "../data" from dir/sub is the same folder as absolute; the "." must vanish in normalising.
  data_ = std::filesystem::path("..") / "." / "data";
  ASSERT_TRUE(install(args([](Install& a) { a.no_start = true; })));
  ASSERT_TRUE(manager_.created);
  // The registered command line carries the absolute, normalised folder.
  EXPECT_EQ(manager_.created->args, (Calls{"service-run", "--data-dir", path_to_text(absolute)}));
  EXPECT_EQ(manager_.calls().back(), "secure " + path_to_text(absolute) + " NT SERVICE\\vestrana-instrument");
  EXPECT_TRUE(std::filesystem::exists(config_path(absolute)));
}

TEST_F(ServiceCommands, ARootIsRefusedAsTheDataFolderBeforeAnythingIsWritten) {
  // root_path is "/" on POSIX or the drive root on Windows.
  data_ = dir_.path().root_path();  // "/", or the drive of the temporary folder
  auto r = install({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the data folder " + path_to_text(data_) +
                                   " is the root of a drive or file system; give the service a folder of its own");
  // The check ran, then the root was refused before prepare or create.
  EXPECT_EQ(manager_.calls(), Calls{"check - no-password"});
}

TEST_F(ServiceCommands, UninstallNamesTheDataFolderAsGiven) {
  // Running, so uninstall stops the service before removing it.
  manager_.state = 4u;
  // This fake has registered no folder, so the message falls back to the folder given, printed as
  // it stands.
  data_ = "rel/../data";
  ASSERT_TRUE(cmd_service_uninstall(data_, out_, manager_));
  EXPECT_EQ(out_.text(), "Service removed. The data folder rel/../data was kept.\n");
  EXPECT_EQ(manager_.calls(), (Calls{"open 65573", "query", "stop", "remove", "close"}));
}

// The data folder that the removed service used, read from its
// registration, whatever --data-dir this command was given.
TEST_F(ServiceCommands, UninstallNamesTheDataFolderOfTheServiceItRemoves) {
  ASSERT_TRUE(install(args([](Install& a) { a.no_start = true; })));
  // Reset so only uninstall's line is compared.
  out_ = StringOutput();
  // The folder passed differs from the installed one; the message still names data_.
  ASSERT_TRUE(cmd_service_uninstall(default_data_dir(), out_, manager_));
  EXPECT_EQ(out_.text(), "Service removed. The data folder " + path_to_text(data_) + " was kept.\n");
}

TEST_F(ServiceCommands, StartStopAndStatus) {
  manager_.state = 4u;
  ASSERT_TRUE(cmd_service_status(out_, manager_));
  EXPECT_EQ(out_.text(), "Running\n");
  ASSERT_TRUE(cmd_service_stop(manager_));
  ASSERT_TRUE(cmd_service_start(manager_));
  // Stop and start printed nothing; only status's line is there.
  EXPECT_EQ(out_.text(), "Running\n");
  EXPECT_EQ(manager_.calls(),
            (Calls{"open 4", "query", "close", "open 36", "query", "stop", "close", "open 16", "start", "close"}));

  // A fake whose state was never set, on which each command fails.
  testing::FakeServiceManager none;
  StringOutput nothing;
  // Uninstall fails the same way as the other three.
  for (auto r : {cmd_service_status(nothing, none), cmd_service_start(none), cmd_service_stop(none),
                 cmd_service_uninstall(data_, nothing, none)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), platform::service_not_installed_text(platform::host_words(), "vestrana-instrument") +
                                     ": IO error in winapi call");
  }
  // Failed commands printed nothing.
  EXPECT_EQ(nothing.text(), "");
}

}  // namespace
}  // namespace vi
