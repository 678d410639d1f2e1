#include "service/service_install.h"

#include <gtest/gtest.h>

#include <iostream>

#include "base/text.h"
#include "platform/env.h"
#include "platform/os_words.h"
#include "platform/user.h"
#include "settings/data_dir.h"
#include "testing/fake_service_manager.h"
#include "testing/links.h"
#include "testing/special_file.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class InstallService : public ::testing::Test {
 protected:
  ServiceInstallOptions options(std::optional<std::string> account = std::nullopt,
                                std::optional<std::string> password = std::nullopt) {
    return {"/opt/vi/vestrana-instrument", data_, std::move(account), std::move(password), {}, {}};
  }

  testing::TempDir dir_{"vi-install", testing::private_scratch_root()};
  std::filesystem::path data_ = dir_ / "data";
  testing::FakeServiceManager manager_;
};

TEST_F(InstallService, RegistersTheServiceAndGivesItsAccountTheDataFolder) {
  ASSERT_TRUE(install_service(manager_, options()));
  EXPECT_TRUE(std::filesystem::is_directory(logs_path(data_)));
  EXPECT_EQ(manager_.calls(),
            (Calls{"check - no-password", "prepare NT SERVICE\\vestrana-instrument", "create",
                   "secure " + path_to_text(data_) + " NT SERVICE\\vestrana-instrument"}));
  ASSERT_TRUE(manager_.created);
  const platform::ServiceDefinition& d = *manager_.created;
  EXPECT_EQ(d.name, "vestrana-instrument");
  EXPECT_EQ(d.display_name, "Vestrana Instrument Uploader");
  EXPECT_EQ(d.description, "Uploads finished instrument files to Vestrana with this instrument's token.");
  EXPECT_EQ(d.program, "/opt/vi/vestrana-instrument");
  EXPECT_EQ(d.args, (Calls{"service-run", "--data-dir", path_to_text(data_)}));
  EXPECT_EQ(d.account, "NT SERVICE\\vestrana-instrument");
  EXPECT_EQ(d.password, std::nullopt);
  EXPECT_EQ(d.restart_delays, (std::vector<std::chrono::milliseconds>{60s, 60s, 300s}));
  EXPECT_EQ(d.failure_reset, 86400s);
  // The longest call (900 s) and a last heartbeat (60 s) fit in an orderly stop.
  EXPECT_GE(d.stop_timeout, 960s);
  EXPECT_EQ(manager_.secured_own,
            (Calls{"config.json", "config.tmp-write", "token.bin", "token.tmp-write", "pending-enrolment.json",
                   "pending-enrolment.tmp-write", "status.json", "status.tmp-write", "queue.sqlite", "queue.sqlite-wal",
                   "queue.sqlite-shm", "queue.sqlite-journal", "logs", "agent.lock"}));
}

TEST_F(InstallService, ARealAccountTakesItsPassword) {
  ASSERT_TRUE(install_service(manager_, options("LAB\\svc-upload", "s3cret")));
  EXPECT_EQ(manager_.created->account, "LAB\\svc-upload");
  EXPECT_EQ(manager_.created->password, "s3cret");
  EXPECT_EQ(manager_.calls().front(), "check LAB\\svc-upload password");
}

TEST_F(InstallService, TheVirtualAccountHasNoPasswordInAnyLetterCase) {
  for (std::optional<std::string> account :
       {std::optional<std::string>(), std::optional<std::string>("NT SERVICE\\vestrana-instrument"),
        std::optional<std::string>("nt service\\VESTRANA-INSTRUMENT")}) {
    testing::FakeServiceManager manager;
    auto r = install_service(manager, options(account, ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "the virtual service account has no password; drop --password-env");
    EXPECT_FALSE(manager.created);
    EXPECT_FALSE(std::filesystem::exists(data_)) << "nothing is changed";
  }
  // Another account of the same length is a real one.
  ASSERT_TRUE(install_service(manager_, options("NT SERVICE\\vestrana-instrumenT2", "pw")));
  ASSERT_TRUE(install_service(manager_, options("NT SERVICE\\vestrana-instrumen", "pw")));
}

TEST_F(InstallService, EachFailingStepHasItsMessage) {
  struct Case {
    const char* step;
    Error error;
    std::string message;
    bool secured;  // whether the permission runs were reached
  } cases[] = {
      {"check", Error("--account is required: name the user that runs the service"),
       "--account is required: name the user that runs the service", false},
      {"prepare", Error("make the key folder /var/lib/keys for svc: Read-only file system (os error 30)"),
       "make the key folder /var/lib/keys for svc: Read-only file system (os error 30)", false},
      {"create", Error::with_payload("IO error in winapi call", platform::ManagerNotOpened()),
       std::string(platform::manager_not_opened_text(platform::host_words())) + ": IO error in winapi call", false},
      {"create", Error::with_payload("IO error in winapi call", platform::ServiceNotCreated()),
       "create the service: IO error in winapi call", false},
      {"create", Error::with_payload("IO error in winapi call", platform::ServiceNotCreated(true)),
       "create the service: IO error in winapi call; a service of this name is installed already: remove it first "
       "with `vestrana-instrument service uninstall`",
       false},
      {"create", Error::os(87, "The parameter is incorrect.").context("IO error in winapi call"),
       "IO error in winapi call: The parameter is incorrect. (os error 87)", false},
      {"secure",
       Error::with_payload("x", platform::DataDirNotSecured("out\xE2\x80\xA6"
                                                            "err")),
       "service created, but setting the data folder's permissions failed: out\xE2\x80\xA6"
       "err",
       true},
      {"secure", Error::os(2, "The system cannot find the file specified."),
       "The system cannot find the file specified. (os error 2)", true},
  };
  for (const auto& c : cases) {
    testing::FakeServiceManager manager;
    manager.failures[c.step] = c.error;
    auto r = install_service(manager, options());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().chain(), c.message);
    auto calls = manager.calls();
    EXPECT_EQ(calls.back().starts_with("secure"), c.secured) << c.message;
  }

  // The data folder cannot be made: that error, before anything is changed.
  testing::write_bytes(dir_ / "file", "");
  data_ = dir_ / "file" / "data";
  auto r = install_service(manager_, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find_os_code()) << r.error().chain();
  EXPECT_EQ(manager_.calls(), Calls{"check - no-password"});
}

// Refused before the manager is asked for anything but its account rules:
// no key folder, no "logs", no service, no permissions.
TEST_F(InstallService, AFolderThatIsNotTheAgentsIsRefusedBeforeAnythingChanges) {
  std::filesystem::create_directories(data_);
  testing::write_bytes(data_ / "thesis.docx", "chapter 1");
  auto r = install_service(manager_, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the data folder " + path_to_text(data_) +
                                   " holds thesis.docx, which is not the agent's; give the service a folder of its own");
  EXPECT_EQ(manager_.calls(), Calls{"check - no-password"});
  EXPECT_FALSE(std::filesystem::exists(logs_path(data_)));
}

// The account a service of these tests would run as.
std::string test_account() { return platform::host_is_windows() ? std::string(kDefaultServiceAccount) : "nobody"; }

std::string refused(const std::filesystem::path& folder, const std::string& why) {
  return "the data folder " + path_to_text(folder) + " " + why + "; give the service a folder of its own";
}

// "holds {name}, which {what}", the name relative to the data folder.
std::string holds(const std::filesystem::path& folder, const std::filesystem::path& name, const std::string& what) {
  return refused(folder, "holds " + path_to_text(name) + ", which " + what);
}

std::string check(const std::filesystem::path& folder) {
  auto r = check_data_folder(folder, test_account());
  return r ? "" : r.error().chain();
}

// Everything in a data folder and in its logs must be the agent's own, and
// of the kind the agent makes under that name: the install hands all of it
// to the service's account.
TEST(CheckDataFolder, EveryEntryIsTheAgentsOwnAndOfItsKind) {
  const bool windows = platform::host_is_windows();
  const std::filesystem::path logs = "logs";
  struct Case {
    const char* what;
    std::vector<std::string> files;    // made empty, inside made folders as needed
    std::vector<std::string> folders;  // made empty
    std::filesystem::path entry;       // the entry named by the refusal, empty when accepted
    std::string why;
  } cases[] = {
      {"empty", {}, {}, {}, ""},
      {"the agent's files, as a run leaves them",
       {"config.json", "token.bin", "pending-enrolment.json", "status.json", "queue.sqlite", "queue.sqlite-wal",
        "queue.sqlite-shm", "queue.sqlite-journal", "agent.lock", "logs/agent-2025-01-01.log",
        "logs/agent-2024-12-31.log"},
       {},
       {},
       ""},
      {"what failed writes and checks leave",
       {"config.tmp-write", "token.tmp-write", "pending-enrolment.tmp-write", "status.tmp-write",
        ".write-check-0123456789abcdef", ".write-check-0123456789abcdef.tmp-write",
        ".token.bin.reserve-0123456789abcdef", ".config.json.reserve-fedcba9876543210"},
       {},
       {},
       ""},
      {"a home folder", {".bashrc", "config.json", "thesis.docx"}, {"Documents"}, ".bashrc", "is not the agent's"},
      {"a file beside the agent's",
       {"config.json", "results.csv", "token.bin"},
       {},
       "results.csv",
       "is not the agent's"},
      {"a folder of its own", {"config.json"}, {"exports"}, "exports", "is not the agent's"},
      {"a file the agent writes only inside logs",
       {"agent-2025-01-01.log"},
       {},
       "agent-2025-01-01.log",
       "is not the agent's"},
      {"a probe's prefix alone", {".write-check-"}, {}, ".write-check-", "is not the agent's"},
      {"a reserve of a file that is not the agent's",
       {".notes.txt.reserve-0123abcd"},
       {},
       ".notes.txt.reserve-0123abcd",
       "is not the agent's"},
      {"a probe's name with more after it",
       {".write-check-0123abcd.bak"},
       {},
       ".write-check-0123abcd.bak",
       "is not the agent's"},
      {"another extension for the temporary file",
       {"config.json.tmp-write"},
       {},
       "config.json.tmp-write",
       "is not the agent's"},
      // Windows finds these as the agent's own names; Linux names differ by case.
      {"other letter case",
       {"Config.JSON", "LOGS/Agent-2025-01-01.LOG"},
       {},
       windows ? "" : "Config.JSON",
       windows ? "" : "is not the agent's"},
      // logs holds the daily logs and nothing else.
      {"a note in logs", {"logs/readme.txt"}, {}, logs / "readme.txt", "is not the agent's"},
      {"a folder in logs", {}, {"logs/old"}, logs / "old", "is not the agent's"},
      {"a log of another name",
       {"logs/agent-2025-1-1.log", "logs/agent.log"},
       {},
       logs / "agent-2025-1-1.log",
       "is not the agent's"},
      // A folder where the agent keeps a file: the service could never open
      // it, and every start would fail.
      {"a folder named queue.sqlite", {}, {"queue.sqlite"}, "queue.sqlite", "is a folder, not a file"},
      {"a folder named token.bin", {}, {"token.bin"}, "token.bin", "is a folder, not a file"},
      {"a folder named status.json", {}, {"status.json"}, "status.json", "is a folder, not a file"},
      {"a folder named agent.lock", {}, {"agent.lock"}, "agent.lock", "is a folder, not a file"},
      {"a folder named pending-enrolment.json",
       {},
       {"pending-enrolment.json"},
       "pending-enrolment.json",
       "is a folder, not a file"},
      {"a folder named queue.sqlite-wal", {}, {"queue.sqlite-wal"}, "queue.sqlite-wal", "is a folder, not a file"},
      {"a folder named config.tmp-write", {}, {"config.tmp-write"}, "config.tmp-write", "is a folder, not a file"},
      {"a folder of a short-lived name",
       {},
       {".write-check-0123abcd"},
       ".write-check-0123abcd",
       "is a folder, not a file"},
      {"a folder named as a log",
       {},
       {"logs/agent-2025-01-01.log"},
       logs / "agent-2025-01-01.log",
       "is a folder, not a file"},
      {"logs as a file", {"logs"}, {}, "logs", "is a file, not a folder"},
      {"the first in byte order, the folder's own entries first",
       {"zz.txt", "logs/a.txt"},
       {"token.bin"},
       "token.bin",
       "is a folder, not a file"},
  };
  testing::TempDir dir("vi-install-entries", testing::private_scratch_root());
  int n = 0;
  for (const auto& c : cases) {
    const std::filesystem::path folder = dir / std::to_string(n++);
    std::filesystem::create_directories(folder);
    for (const std::string& f : c.folders) std::filesystem::create_directories(folder / f);
    for (const std::string& f : c.files) {
      std::filesystem::create_directories((folder / f).parent_path());
      testing::write_bytes(folder / f, "");
    }
    EXPECT_EQ(check(folder), c.entry.empty() ? "" : holds(folder, c.entry, c.why)) << c.what;
  }
  // Not there yet: nothing to refuse here. A file in its place is what
  // making the folder would meet.
  EXPECT_EQ(check(dir / "new" / "data"), "");
  testing::write_bytes(dir / "file", "x");
  auto file = check_data_folder(dir / "file", test_account());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().chain().starts_with("create " + path_to_text(dir / "file") + ": ")) << file.error().chain();
}

// Under the agent's names stands what the system lets anyone put in a
// folder: a link (on Windows a junction), a second name of a file elsewhere,
// a pipe. Handed over, each would give the account something else.
TEST(CheckDataFolder, LinksAndOddFilesUnderTheAgentsNames) {
  testing::TempDir dir("vi-install-links", testing::private_scratch_root());
  const std::filesystem::path elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  testing::write_bytes(elsewhere / "secret.txt", "root only");
  int n = 0;
  auto folder = [&] {
    std::filesystem::path f = dir / std::to_string(n++);
    std::filesystem::create_directories(f / "logs");
    return f;
  };

  // A second name of a file elsewhere, in the folder and in logs.
  {
    const std::filesystem::path f = folder();
    std::error_code ec;
    std::filesystem::create_hard_link(elsewhere / "secret.txt", f / "token.bin", ec);
    if (!ec) {
      EXPECT_EQ(check(f), holds(f, "token.bin", "has other links"));
    }
    const std::filesystem::path g = folder();
    std::filesystem::create_hard_link(elsewhere / "secret.txt", g / "logs" / "agent-2020-01-01.log", ec);
    if (!ec) {
      EXPECT_EQ(check(g), holds(g, std::filesystem::path("logs") / "agent-2020-01-01.log", "has other links"));
    }
  }
  // Links to folders: logs itself, and a log.
  if (auto why = testing::folder_links_unavailable(dir.path()); !why) {
    const std::filesystem::path f = dir / "linked-logs";
    std::filesystem::create_directories(f);
    ASSERT_EQ(testing::make_folder_link(f / "logs", elsewhere), std::nullopt);
    EXPECT_EQ(check(f), holds(f, "logs", "is a link"));
    const std::filesystem::path g = folder();
    ASSERT_EQ(testing::make_folder_link(g / "logs" / "agent-2025-01-01.log", elsewhere), std::nullopt);
    EXPECT_EQ(check(g), holds(g, std::filesystem::path("logs") / "agent-2025-01-01.log", "is a link"));
  } else {
    std::cout << "links to folders not checked: " << *why << "\n";
  }
  if (platform::host_is_windows()) return;  // no file links or pipes to make there

  const std::filesystem::path f = folder();
  std::filesystem::create_symlink(elsewhere / "secret.txt", f / "config.json");
  EXPECT_EQ(check(f), holds(f, "config.json", "is a link"));
  const std::filesystem::path g = folder();
  ASSERT_EQ(testing::make_not_a_file(g / "status.json", testing::NotAFile::Fifo), std::nullopt);
  EXPECT_EQ(check(g), holds(g, "status.json", "is not a file or folder"));
  const std::filesystem::path h = folder();
  ASSERT_EQ(testing::make_not_a_file(h / "logs" / "agent-2025-01-01.log", testing::NotAFile::Socket), std::nullopt);
  EXPECT_EQ(check(h), holds(h, std::filesystem::path("logs") / "agent-2025-01-01.log", "is not a file or folder"));
}

// The system's own folders and the roots: a folder there that exists is
// never handed over. One that the install would make is not refused for
// where it lies. Only checked here, never installed into.
TEST(CheckDataFolder, TheSystemsOwnFoldersAndTheRoots) {
  struct Case {
    std::filesystem::path folder;
    std::string error;  // "" when accepted
  };
  std::vector<Case> cases;
  testing::TempDir dir("vi-install-places", testing::private_scratch_root());
  if (platform::host_is_windows()) {
    auto env = [](const char* name) {
      auto value = platform::env_native(name);
      return value ? std::filesystem::path(*value) : std::filesystem::path();
    };
    const std::filesystem::path windows = env("SystemRoot"), programs = env("ProgramFiles"),
                                profile = env("USERPROFILE");
    ASSERT_FALSE(windows.empty() || programs.empty() || profile.empty());
    const std::filesystem::path drive = windows.root_path();
    cases = {
        {drive, refused(drive, "is the root of a drive or file system")},
        {drive / "ProgramData", refused(drive / "ProgramData", "is a top-level folder of a drive or file system")},
        {windows / "system32", refused(windows / "system32", "lies in the system folder " + path_to_text(windows))},
        {programs / "Common Files",
         refused(programs / "Common Files", "lies in the system folder " + path_to_text(programs))},
        {profile, refused(profile, "is a user's profile folder")},
        {profile / "vi-not-there" / "data", ""},
        {windows / "vi-not-there", ""},
        {dir / "data", ""},
    };
  } else {
    cases = {
        {"/", refused("/", "is the root of a drive or file system")},
        {"/tmp", refused("/tmp", "is a top-level folder of a drive or file system")},
        {"/usr", refused("/usr", "is a system folder")},
        {"/usr/./", refused("/usr/./", "is a system folder")},
        {"/usr/local/sbin", refused("/usr/local/sbin", "lies in the system folder /usr")},
        {"/etc/ssl", refused("/etc/ssl", "lies in the system folder /etc")},
        {"/var/lib", refused("/var/lib", "lies in the system folder /var")},
        {"/var/log", refused("/var/log", "lies in the system folder /var")},
        {"/proc", refused("/proc", "is a system folder")},
        {"/var/lib/vi-not-there", ""},  // the default's place
        {"/usr/local/sbin/vi-not-there", ""},
        {"/vi-not-there", ""},
        {dir / "data", ""},
    };
    // Another account's link is not followed; root's is, and then its real
    // path decides.
    std::filesystem::create_directory_symlink("/usr/local/sbin", dir / "to-sbin");
    std::filesystem::create_directory_symlink("/", dir / "to-root");
    if (platform::running_as_superuser()) {
      cases.push_back(
          {dir / "to-sbin", refused(dir / "to-sbin", "(really /usr/local/sbin) lies in the system folder /usr")});
      cases.push_back({dir / "to-root", refused(dir / "to-root", "(really /) is the root of a drive or file system")});
      cases.push_back({dir / "to-root" / "var" / "lib" / "vi-not-there", ""});
    } else {
      cases.push_back({dir / "to-sbin", refused(dir / "to-sbin", "is reached through " + path_to_text(dir / "to-sbin") +
                                                                     ", a link that another account owns")});
    }
  }
  for (const auto& c : cases) EXPECT_EQ(check(c.folder), c.error) << c.folder;
}

}  // namespace
}  // namespace vi
