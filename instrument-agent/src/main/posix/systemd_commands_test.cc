/*
 * Tests the service commands against the systemd service manager, with unit files written to a
 * scratch folder and each systemctl call recorded as one line instead of run. The Systemd fixture
 * answers each call from a map keyed by its first word, so a test sets the reply and then compares
 * the recorded order of calls. The root-only cases check that install makes an account's key
 * folder, refuses a data folder holding foreign entries before any change, and hands the agent's
 * files to the service account. SystemdDataFolder tests that handover directly, including links or
 * files placed after the check and a folder swapped during the reload.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "base/text.h"
#include "main/service_commands.h"
#include "platform/held_folder.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/service_manager.h"
#include "platform/service_text.h"
#include "service/service_install.h"
#include "settings/data_dir.h"
#include "testing/acl.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using Calls = std::vector<std::string>;
// The unit file name that install writes under the scratch folder and that the recorded systemctl
// calls name.
constexpr const char* kUnit = "vestrana-instrument.service";
// The recorded line for the state query; the control commands send it before they start or stop
// anything.
constexpr const char* kShow = "show -p LoadState -p ActiveState vestrana-instrument.service";

// The name of the account that runs the tests.
std::string this_user() {
  // getpwuid returns null when the effective uid has no passwd entry; the name is then empty.
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// systemd with its unit files in a scratch folder and systemctl recorded:
// each call answers from `answers` by its first word, else with success.
class Systemd : public ::testing::Test {
 protected:
  // The runner joins its arguments with single spaces into one recorded line, so expectations
  // compare plain strings such as "enable vestrana-instrument.service".
  Systemd()
      : manager_(systemd_service_manager(units_.path(), [this](const std::vector<std::string>& args) {
          std::string line;
          for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
          calls_.push_back(line);
          // The lookup uses the first argument only, so every show call gets the same reply;
          // args.front() assumes that no call is empty.
          if (auto a = answers_.find(args.front()); a != answers_.end()) return Result<ProcessOutput>(a->second);
          return Result<ProcessOutput>(ProcessOutput{});
        })) {
    // Starts as a loaded, running service; tests change this with set_state or by replacing
    // answers_["show"].
    set_state("active");
  }

  // The reply is in systemctl show's KEY=value form. For example, set_state("inactive") gives
  // "LoadState=loaded\nActiveState=inactive\n" with exit code 0.
  void set_state(const std::string& active) {
    answers_["show"] = ProcessOutput{0, "LoadState=loaded\nActiveState=" + active + "\n", ""};
  }

  testing::TempDir units_{"vi-units"};
  testing::TempDir data_root_{"vi-systemd-data", testing::private_scratch_root()};
  std::filesystem::path data_ = data_root_ / "data";
  Calls calls_;
  std::map<std::string, ProcessOutput> answers_;
  // Declared after the folders, calls_ and answers_ that it uses, so they are built before the
  // constructor creates it and are destroyed after it.
  std::unique_ptr<ServiceManager> manager_;
  StringOutput out_;
};

// Install with start sends reload, enable, the state query and start, in that order, then prints
// the next step naming the data folder.
TEST_F(Systemd, InstallWritesTheUnitReloadsEnablesAndStarts) {
  Install args;
  args.account = this_user();
  args.server = "https://lab.example.org";
  auto installed = cmd_service_install(args, data_, out_, *manager_);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(calls_, (Calls{"daemon-reload", std::string("enable ") + kUnit, kShow, std::string("start ") + kUnit}));
  EXPECT_EQ(out_.text(),
            "Service installed and started.\nAdd the export folder: vestrana-instrument watch add <folder> --data-dir " +
                path_to_text(data_) + "\n");

  // The whole text is shown by the unit text's own test; here what install fills in.
  const std::string unit = testing::read_bytes(units_ / kUnit);
  // The unit must start this test binary itself, quoted by systemd_exec_word, with service-run and
  // the same data folder.
  const std::string exe = path_to_text(*current_executable());
  EXPECT_NE(unit.find("\nExecStart=" + systemd_exec_word(exe) + " service-run --data-dir " +
                      systemd_exec_word(path_to_text(data_)) + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nUser=" + this_user() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestartSec=60\n"), std::string::npos) << unit;
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so a
  // plain 0644 file compares equal.
  struct stat st {};
  ASSERT_EQ(::stat((units_ / kUnit).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file from writing the unit is left beside it.
  EXPECT_FALSE(std::filesystem::exists(units_ / "vestrana-instrument.tmp-write"));

  // A second install does not touch the unit: the service exists.
  calls_.clear();
  out_ = StringOutput();
  auto again = cmd_service_install(args, data_, out_, *manager_);
  // The existing unit file makes the write fail with EEXIST, and the error says how to remove the
  // old service; no systemctl call follows.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(),
            "create the service: write " + path_to_text(units_ / kUnit) +
                ": File exists (os error 17); a service of this name is installed already: remove it first with "
                "`vestrana-instrument service uninstall`");
  EXPECT_EQ(calls_, Calls{});
  EXPECT_EQ(out_.text(), "");
}

// systemd's own reading of the unit that install wrote (see the unit text's
// tests for why the output must be empty too).
TEST_F(Systemd, SystemdReadsTheInstalledUnitWithoutAComplaint) {
  Install args;
  args.account = this_user();
  args.no_start = true;
  ASSERT_TRUE(cmd_service_install(args, data_, out_, *manager_));
  // systemd-analyze verify reads the unit as systemd would; --man=no stops it from checking the
  // man pages the unit lists.
  auto verified =
      run_process("/usr/bin/systemd-analyze", {"verify", "--man=no", path_to_text(units_ / kUnit)}, {});
  ASSERT_TRUE(verified) << "systemd-analyze (Debian's systemd package, which scripts/install-deps installs) could "
                           "not be run: "
                        << verified.error().chain();
  EXPECT_EQ(verified->exit_code, 0) << verified->err;
  // Warnings can appear even with exit code 0, so both streams must be empty.
  EXPECT_EQ(verified->out + verified->err, "");
}

// The unit could not name it: nothing is written.
TEST_F(Systemd, AProgramWhosePathSystemdRefusesIsNotRegistered) {
  // Calls create_service directly with a definition whose program path holds an apostrophe.
  ServiceDefinition d;
  d.name = "vestrana-instrument";
  d.program = "/opt/it's/vestrana-instrument";
  d.account = "x";
  auto r = manager_->create_service(d);
  ASSERT_FALSE(r);
  // The failure carries a ServiceNotCreated cause as well as its wording.
  EXPECT_NE(r.error().find<ServiceNotCreated>(), nullptr);
  EXPECT_EQ(r.error().chain(),
            "systemd cannot start a program whose path holds a quote, a backslash or a control character: "
            "/opt/it's/vestrana-instrument");
  // It is refused before any write: the units folder stays empty and systemctl is never called.
  EXPECT_TRUE(std::filesystem::is_empty(units_.path()));
  EXPECT_EQ(calls_, Calls{});
}

TEST_F(Systemd, InstallWithoutStart) {
  Install args;
  args.account = this_user();
  args.no_start = true;
  ASSERT_TRUE(cmd_service_install(args, data_, out_, *manager_));
  // With no_start, install stops after enable: no state query and no start.
  EXPECT_EQ(calls_, (Calls{"daemon-reload", std::string("enable ") + kUnit}));
  EXPECT_EQ(out_.text(), "Service installed.\nAdd the export folder: vestrana-instrument watch add <folder> --data-dir " +
                             path_to_text(data_) + "\n");
}

// Each bad account case must fail with its own message, while the data folder, the unit folder and
// the recorded calls stay untouched.
TEST_F(Systemd, AccountRulesComeBeforeAnythingChanges) {
  struct Case {
    std::optional<std::string> account;
    bool password;
    std::string error;
  } cases[] = {
      {std::nullopt, false, "--account is required: name the user that runs the service"},
      {this_user(), true, "a systemd service runs without a password; drop --password-env"},
      {"vi-no-such-user", false, "there is no user vi-no-such-user on this computer"},
  };
  for (const auto& c : cases) {
    Install args;
    args.account = c.account;
    // Only the presence of a variable name matters here, because a systemd service takes no
    // password.
    if (c.password) args.password_env = "HOME";
    auto r = cmd_service_install(args, data_, out_, *manager_);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().chain(), c.error);
  }
  // These checks run after all three cases, so they show that none of the cases made the data
  // folder, a unit or a call.
  EXPECT_FALSE(std::filesystem::exists(data_));
  EXPECT_TRUE(std::filesystem::is_empty(units_.path()));
  EXPECT_EQ(calls_, Calls{});
}

// An account whose home cannot hold its token's key (nobody's is /nonexistent)
// keeps it in its folder under the system key folder, which install makes
// first; one that cannot be made stops the install before anything changes.
TEST_F(Systemd, TheAccountsKeyFolderIsMadeBeforeAnythingElse) {
  // Making a folder owned by another account needs chown to that account, so the test is skipped
  // for users other than root.
  if (geteuid() != 0) GTEST_SKIP() << "only root makes another account's key folder";
  ASSERT_NE(getpwnam("nobody"), nullptr);
  // The key folder is a process-wide setting; it is saved here and restored before the assertions
  // that could end the test early.
  const std::filesystem::path saved = system_key_folder();
  testing::TempDir keys_root("vi-systemd-keys");
  // A plain file named file makes keys_root/file/keys impossible to create, which gives ENOTDIR
  // (os error 20).
  testing::write_bytes(keys_root / "file", "");
  set_system_key_folder(keys_root / "file" / "keys");
  Install args;
  args.account = "nobody";
  args.no_start = true;
  // The install fails on the key folder before it touches the data folder, the units or systemctl.
  auto blocked = cmd_service_install(args, data_, out_, *manager_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain(), "make the key folder " + path_to_text(keys_root / "file" / "keys") +
                                         " for nobody: Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(data_));
  EXPECT_TRUE(std::filesystem::is_empty(units_.path()));
  EXPECT_EQ(calls_, Calls{});

  // Pointing the key folder at a path that can be created lets the same install succeed.
  set_system_key_folder(keys_root / "keys");
  auto installed = cmd_service_install(args, data_, out_, *manager_);
  // Restored before ASSERT_TRUE, which returns from the test on failure and would otherwise leave
  // the setting changed for later tests.
  set_system_key_folder(saved);
  ASSERT_TRUE(installed) << installed.error().chain();
  struct stat st {};
  // The account's key folder is named after the account, owned by it and private, with mode 0700.
  ASSERT_EQ(::stat((keys_root / "keys" / "nobody").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A folder that is someone else's is refused before the account's key
// folder is made, and before the folder is given to the account.
TEST_F(Systemd, AFolderThatIsNotTheAgentsIsRefusedBeforeTheKeyFolderIsMade) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes another account's key folder";
  ASSERT_NE(getpwnam("nobody"), nullptr);
  const std::filesystem::path saved = system_key_folder();
  testing::TempDir keys_root("vi-systemd-keys");
  set_system_key_folder(keys_root / "keys");
  // Makes a root-owned 0755 data folder holding a user's document, which is not one of the agent's
  // entries.
  std::filesystem::create_directories(data_ / "Documents");
  testing::write_bytes(data_ / "Documents" / "thesis.docx", "chapter 1");
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  Install args;
  args.account = "nobody";
  args.no_start = true;
  auto refused = cmd_service_install(args, data_, out_, *manager_);
  set_system_key_folder(saved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the data folder " + path_to_text(data_) +
                                         " holds Documents, which is not the agent's; give the service a folder of "
                                         "its own");
  // Refused first: no key folder is made, the data folder stays root's with mode 0755, and no
  // config, unit or call appears.
  EXPECT_FALSE(std::filesystem::exists(keys_root / "keys"));
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(config_path(data_)));
  EXPECT_TRUE(std::filesystem::is_empty(units_.path()));
  EXPECT_EQ(calls_, Calls{});
  EXPECT_EQ(out_.text(), "");
}

TEST_F(Systemd, ControlCommandsCallSystemctlInOrder) {
  // Status sends one state query and prints Running for ActiveState=active.
  ASSERT_TRUE(cmd_service_status(out_, *manager_));
  EXPECT_EQ(out_.text(), "Running\n");
  ASSERT_TRUE(cmd_service_stop(*manager_));
  // Stop queries the state again and, finding the service active, sends a non-blocking stop.
  EXPECT_EQ(calls_, (Calls{kShow, kShow, std::string("stop --no-block ") + kUnit}));

  calls_.clear();
  set_state("inactive");
  // When the service is inactive, stop sends only its query; start then queries and starts.
  ASSERT_TRUE(cmd_service_stop(*manager_));  // stopped already: nothing sent
  ASSERT_TRUE(cmd_service_start(*manager_));
  EXPECT_EQ(calls_, (Calls{kShow, kShow, std::string("start ") + kUnit}));

  // Uninstall stops a running service and removes the unit.
  calls_.clear();
  set_state("active");
  // A minimal unit file with no ExecStart, so the message names the data folder the command was
  // given.
  testing::write_bytes(units_ / kUnit, "[Unit]\n");
  ASSERT_TRUE(cmd_service_uninstall(data_, out_, *manager_));
  // Uninstalling a running service sends the query, a non-blocking stop and disable, then a reload
  // after the unit is removed.
  EXPECT_EQ(calls_,
            (Calls{kShow, std::string("stop --no-block ") + kUnit, std::string("disable ") + kUnit, "daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(units_ / kUnit));
  EXPECT_TRUE(out_.text().ends_with("Service removed. The data folder " + path_to_text(data_) + " was kept.\n"));

  // The data folder named is the one in the unit's ExecStart, not the one
  // this command was given.
  out_ = StringOutput();
  // ExecStart's quoted word is unquoted and its %% read as one %, so the message names /srv/lab
  // data/100%.
  testing::write_bytes(units_ / kUnit,
                       "[Service]\nExecStart=/opt/vi/vestrana-instrument service-run --data-dir \"/srv/lab data/100%%\"\n");
  ASSERT_TRUE(cmd_service_uninstall(data_, out_, *manager_));
  EXPECT_EQ(out_.text(), "Service removed. The data folder /srv/lab data/100% was kept.\n");
}

TEST_F(Systemd, ErrorsKeepThePartsWordsWithSystemdsText) {
  // LoadState=not-found makes each of the four commands fail the same way before printing
  // anything.
  answers_["show"] = ProcessOutput{0, "LoadState=not-found\nActiveState=inactive\n", ""};
  for (auto r : {cmd_service_start(*manager_), cmd_service_stop(*manager_), cmd_service_status(out_, *manager_),
                 cmd_service_uninstall(data_, out_, *manager_)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "the vestrana-instrument service is not installed: systemd has no unit vestrana-instrument.service");
  }
  EXPECT_EQ(out_.text(), "");

  // A failing show with text on standard error reports that text, without its trailing newline,
  // after the command line.
  answers_["show"] =
      ProcessOutput{1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n"};
  auto down = cmd_service_status(out_, *manager_);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().chain(),
            "systemctl show vestrana-instrument.service failed: System has not been booted with systemd as init system "
            "(PID 1). Can't operate.");

  set_state("active");
  // A failing start with no standard error text is reported by its exit code instead.
  answers_["start"] = ProcessOutput{1, "", ""};
  auto refused = cmd_service_start(*manager_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "systemctl start vestrana-instrument.service failed: exit code 1");
}

// Returns "owner mode", for example "root 0644", or "missing"; lstat reports a link itself rather
// than its target.
std::string owner_and_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  // Falls back to the numeric uid when no account has it, so a file of an unused uid reads like
  // "<number> 0664".
  passwd* owner = getpwuid(st.st_uid);
  char mode[8];
  // Writes four octal digits from the masked mode; the largest, 7777, fits the eight-byte buffer
  // with its terminator.
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::string(owner != nullptr ? owner->pw_name : std::to_string(st.st_uid)) + " " + mode;
}

// As root: the folder given to a system account ("daemon" or "nobody").
class SystemdDataFolder : public ::testing::Test {
 protected:
  // Needs root to chown; prefers the daemon account and falls back to nobody.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
    passwd* pw = getpwnam("daemon");
    if (pw == nullptr) pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no system account to give the folder to";
    account_ = pw->pw_name;
  }

  // The files of a data folder, as a run leaves them, owned by root.
  void make_agent_files(const std::vector<std::string>& names) {
    // Creates data_ and data_/logs, then each named file with mode 0644, owned by the running
    // user, which is root here.
    std::filesystem::create_directories(data_ / "logs");
    for (const std::string& name : names) {
      // config.json gets an empty JSON object and every other file a single byte.
      testing::write_bytes(data_ / name, name == "config.json" ? "{}" : "x");
      ::chmod((data_ / name).c_str(), 0644);
    }
  }

  // By default every systemctl call succeeds with no output; tests pass their own runner to act
  // during a call.
  std::unique_ptr<ServiceManager> manager(SystemctlRunner systemctl = [](const std::vector<std::string>&) {
    return Result<ProcessOutput>(ProcessOutput{});
  }) {
    return systemd_service_manager(units_.path(), std::move(systemctl));
  }

  Result<void> install(ServiceManager& manager) {
    Install args;
    args.account = account_;
    args.no_start = true;
    return cmd_service_install(args, data_, out_, manager);
  }

  std::string account_;
  testing::TempDir units_{"vi-units"};
  testing::TempDir root_{"vi-systemd-owner", testing::private_scratch_root()};
  std::filesystem::path data_ = root_ / "data";
  StringOutput out_;
};

TEST_F(SystemdDataFolder, TheAccountOwnsTheFolderAndTheAgentsFilesAfterInstall) {
  make_agent_files({"config.json", "token.bin", "queue.sqlite", "queue.sqlite-wal", "status.tmp-write",
                    "logs/agent-2025-01-01.log", ".write-check-0123456789abcdef"});
  // Access lists that the checks let pass (through them another account may
  // only read) and default lists (which would give every new entry another
  // account's write): the install leaves none, only the owner and mode.
  const std::optional<std::string> no_lists = testing::acls_unavailable(root_.path());
  // Without access list support, the list part is skipped and the reason printed, while the owner
  // and mode checks still run.
  if (no_lists) std::printf("no access lists set: %s\n", no_lists->c_str());
  using platform::AclEntry;
  const uid_t other = testing::unused_account_id();
  constexpr std::uint16_t kRx = platform::kAclRead | platform::kAclExecute,
                          kRwx = platform::kAclRead | platform::kAclWrite | platform::kAclExecute;
  const std::vector<std::string> folders = {"", "logs"}, files = {"config.json", "queue.sqlite",
                                                                   "logs/agent-2025-01-01.log"};
  // Folders get an access list letting the other uid read and enter, and a default list that would
  // give new entries its full access; files get a read entry.
  if (!no_lists) {
    for (const std::string& name : folders) {
      const auto folder = name.empty() ? data_ : data_ / name;
      ASSERT_TRUE(testing::set_acl(folder, testing::acl_list(0755, {{platform::kAclUser, kRx, other}}, kRx)));
      ASSERT_TRUE(testing::set_acl(folder, testing::acl_list(0755, {{platform::kAclUser, kRwx, other}}, kRwx),
                                   testing::AclKind::Default));
    }
    for (const std::string& name : files) {
      const AclEntry reads{platform::kAclUser, platform::kAclRead, other};
      ASSERT_TRUE(testing::set_acl(data_ / name, testing::acl_list(0644, {reads}, platform::kAclRead)));
    }
  }
  // Uses the default runner, so the install has only the folder's owners, modes and lists to
  // change.
  auto installed = install(*manager());
  ASSERT_TRUE(installed) << installed.error().chain();
  // Reduces has_acl to "none", "a list" or the error's text, so a failed query shows in the
  // comparison.
  auto list_of = [](const std::filesystem::path& p, testing::AclKind kind = testing::AclKind::Access) {
    auto has = testing::has_acl(p, kind);
    return !has ? has.error().chain() : *has ? "a list" : "none";
  };
  if (!no_lists) {
    for (const std::string& name : folders) {
      const auto folder = name.empty() ? data_ : data_ / name;
      EXPECT_EQ(list_of(folder), "none") << folder;
      EXPECT_EQ(list_of(folder, testing::AclKind::Default), "none") << folder;
    }
    for (const std::string& name : files) EXPECT_EQ(list_of(data_ / name), "none") << name;
  }

  // After install, the account must own the folder and logs with mode 0700, and each agent file
  // with mode 0600.
  const std::string given_dir = account_ + " 0700", given_file = account_ + " 0600";
  EXPECT_EQ(owner_and_mode(data_), given_dir);
  for (const char* name : {"config.json", "token.bin", "queue.sqlite", "queue.sqlite-wal", "status.tmp-write",
                           "logs/agent-2025-01-01.log"}) {
    EXPECT_EQ(owner_and_mode(data_ / name), given_file) << name;
  }
  EXPECT_EQ(owner_and_mode(data_ / "logs"), given_dir);
  // A check's leftover is the agent's, but not the account's to write.
  EXPECT_EQ(owner_and_mode(data_ / ".write-check-0123456789abcdef"), "root 0644");
}

// What another account (the service's own, which owns the folder) puts under
// the agent's names after the checks is not handed over: a second name of
// root's file, a link, another account's file.
TEST_F(SystemdDataFolder, WhatCameAfterTheCheckIsNotTaken) {
  make_agent_files({"config.json"});
  testing::write_bytes(root_ / "root-only", "secret");
  ::chmod((root_ / "root-only").c_str(), 0600);
  testing::write_bytes(root_ / "elsewhere.txt", "x");
  ::chmod((root_ / "elsewhere.txt").c_str(), 0644);
  // Checks and holds the data folder first; the changes below come after this check.
  auto walked = walk_to_folder(data_, account_);
  ASSERT_TRUE(walked) << walked.error().chain();

  // Root's private file gets a second name at token.bin, and a symlink to root's other file takes
  // the name status.json.
  std::filesystem::create_hard_link(root_ / "root-only", data_ / "token.bin");
  std::filesystem::create_symlink(root_ / "elsewhere.txt", data_ / "status.json");
  // Adds a log in the logs folder that belongs to another uid, and a second name there for root's
  // private file.
  testing::write_bytes(data_ / "logs" / "agent-2020-01-01.log", "theirs");
  const uid_t other = testing::unused_account_id();
  ASSERT_EQ(::chown((data_ / "logs" / "agent-2020-01-01.log").c_str(), other, other), 0);
  ::chmod((data_ / "logs" / "agent-2020-01-01.log").c_str(), 0664);
  std::filesystem::create_hard_link(root_ / "root-only", data_ / "logs" / "agent-2020-01-02.log");

  // Securing works from the held folder. The folder and config.json go to the account, while the
  // hard-linked file, the symlink's target and the other uid's log keep their owner and mode.
  auto secured = manager()->secure_data_dir(walked->held, account_, own_data_entries());
  ASSERT_TRUE(secured) << secured.error().chain();
  EXPECT_EQ(owner_and_mode(data_), account_ + " 0700");
  EXPECT_EQ(owner_and_mode(data_ / "config.json"), account_ + " 0600");
  EXPECT_EQ(owner_and_mode(root_ / "root-only"), "root 0600");
  EXPECT_EQ(owner_and_mode(root_ / "elsewhere.txt"), "root 0644");
  EXPECT_EQ(owner_and_mode(data_ / "logs" / "agent-2020-01-01.log"), std::to_string(other) + " 0664");
}

// The folder renamed away and a link put in its place while systemd reloads:
// the install stops before it changes anything, and the link's target stays
// as it was.
TEST_F(SystemdDataFolder, AFolderSwappedDuringTheInstallIsNotTaken) {
  make_agent_files({"config.json"});
  const std::filesystem::path victim = root_ / "victim";
  std::filesystem::create_directories(victim);
  ::chmod(victim.c_str(), 0755);
  testing::write_bytes(victim / "tool", "#!/bin/sh\n");
  ::chmod((victim / "tool").c_str(), 0755);
  // At reload, after install has checked the folder, the data folder is renamed away and a symlink
  // to victim is put under its name.
  auto systemd = manager([&](const std::vector<std::string>& args) {
    if (args.front() == "daemon-reload") {
      std::filesystem::rename(data_, root_ / "moved");
      std::filesystem::create_directory_symlink(victim, data_);
    }
    return Result<ProcessOutput>(ProcessOutput{});
  });
  auto installed = install(*systemd);
  ASSERT_FALSE(installed);
  // The service exists, but the permission step finds that the path no longer names the checked
  // folder, and it stops.
  EXPECT_EQ(installed.error().chain(), "service created, but setting the data folder's permissions failed: " +
                                           path_to_text(data_) + " no longer names the folder that was checked");
  // The symlink's target and its file keep root's ownership and mode, and no logs folder or config
  // appears there.
  EXPECT_EQ(owner_and_mode(victim), "root 0755");
  EXPECT_EQ(owner_and_mode(victim / "tool"), "root 0755");
  EXPECT_FALSE(std::filesystem::exists(logs_path(victim)));
  EXPECT_FALSE(std::filesystem::exists(config_path(victim)));
  // The renamed real folder is left as it was too, still root's with mode 0755.
  EXPECT_EQ(owner_and_mode(root_ / "moved"), "root 0755");
}

}  // namespace
}  // namespace vi::platform
