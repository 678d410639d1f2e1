#include "service/service_install.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"
#include "platform/os_words.h"
#include "testing/fake_service_manager.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class InstallService : public ::testing::Test {
 protected:
  ServiceInstallOptions options(std::optional<std::string> account = std::nullopt,
                                std::optional<std::string> password = std::nullopt) {
    return {"/opt/vi/vestrana-instrument", data_, std::move(account), std::move(password)};
  }

  testing::TempDir dir_{"vi-install"};
  std::filesystem::path data_ = dir_ / "data";
  testing::FakeServiceManager manager_;
};

TEST_F(InstallService, RegistersTheServiceAndGivesItsAccountTheDataFolder) {
  ASSERT_TRUE(install_service(manager_, options()));
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "logs"));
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

  // The data folder cannot be made: that error, before the service is registered.
  testing::write_bytes(dir_ / "file", "");
  data_ = dir_ / "file" / "data";
  auto r = install_service(manager_, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find_os_code()) << r.error().chain();
  EXPECT_EQ(manager_.calls(), (Calls{"check - no-password", "prepare NT SERVICE\\vestrana-instrument"}));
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
  EXPECT_FALSE(std::filesystem::exists(data_ / "logs"));
}

TEST(IsRootFolder, DrivesSharesAndTheFileSystemRoot) {
  struct Case {
    const char* folder;
    platform::PathStyle style;
    bool root;
  } cases[] = {
      {"/", platform::PathStyle::Posix, true},
      {"//", platform::PathStyle::Posix, true},
      {"/var", platform::PathStyle::Posix, false},
      {"/var/lib/vestrana-instrument", platform::PathStyle::Posix, false},
      {"C:\\", platform::PathStyle::Windows, true},
      {"c:", platform::PathStyle::Windows, true},
      {"D:/", platform::PathStyle::Windows, true},
      {"C:\\\\", platform::PathStyle::Windows, true},
      {"C:\\Data", platform::PathStyle::Windows, false},
      {"C:\\ProgramData\\Vestrana\\Instrument", platform::PathStyle::Windows, false},
      {"\\\\server\\share", platform::PathStyle::Windows, true},
      {"\\\\server\\share\\", platform::PathStyle::Windows, true},
      {"//server/share/", platform::PathStyle::Windows, true},
      {"\\\\server\\share\\lab", platform::PathStyle::Windows, false},
      {"\\\\?\\C:\\", platform::PathStyle::Windows, true},
      {"\\\\?\\C:\\data", platform::PathStyle::Windows, false},
      {"\\\\?\\UNC\\server\\share", platform::PathStyle::Windows, true},
      {"\\\\?\\UNC\\server\\share\\lab", platform::PathStyle::Windows, false},
      {"\\", platform::PathStyle::Windows, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_root_folder(path_from_text(c.folder), c.style), c.root) << c.folder;
  }
}

// A folder that holds anything but the agent's own entries is someone
// else's: the install would hand it over to the service's account.
TEST(CheckDataFolder, RefusesAFolderThatHoldsWhatIsNotTheAgents) {
  const bool windows = platform::host_is_windows();
  struct Case {
    const char* what;
    std::vector<std::string> files;    // made empty, inside made folders as needed
    std::vector<std::string> folders;  // made empty
    std::string foreign;               // the entry named by the refusal, "" when accepted
  } cases[] = {
      {"empty", {}, {}, ""},
      {"the agent's files, as a run leaves them",
       {"config.json", "token.bin", "pending-enrolment.json", "status.json", "queue.sqlite", "queue.sqlite-wal",
        "queue.sqlite-shm", "queue.sqlite-journal", "agent.lock", "logs/agent-2025-01-01.log", "logs/notes.txt"},
       {"logs/old"},
       ""},
      {"what failed writes and checks leave",
       {"config.tmp-write", "token.tmp-write", "pending-enrolment.tmp-write", "status.tmp-write",
        ".write-check-0123456789abcdef", ".write-check-0123456789abcdef.tmp-write",
        ".token.bin.reserve-0123456789abcdef", ".config.json.reserve-fedcba9876543210"},
       {},
       ""},
      {"a home folder", {".bashrc", "config.json", "thesis.docx"}, {"Documents"}, ".bashrc"},
      {"a file beside the agent's", {"config.json", "results.csv", "token.bin"}, {}, "results.csv"},
      {"a folder of its own", {"config.json"}, {"exports"}, "exports"},
      {"a file the agent writes only inside logs", {"agent-2025-01-01.log"}, {}, "agent-2025-01-01.log"},
      {"a probe's prefix alone", {".write-check-"}, {}, ".write-check-"},
      {"a reserve of a file that is not the agent's",
       {".notes.txt.reserve-0123abcd"},
       {},
       ".notes.txt.reserve-0123abcd"},
      {"a probe's name with more after it", {".write-check-0123abcd.bak"}, {}, ".write-check-0123abcd.bak"},
      {"another extension for the temporary file", {"config.json.tmp-write"}, {}, "config.json.tmp-write"},
      // Windows finds these as the agent's own names; Linux names differ by case.
      {"other letter case", {"Config.JSON"}, {"LOGS"}, windows ? "" : "Config.JSON"},
  };
  testing::TempDir dir("vi-install-entries");
  int n = 0;
  for (const auto& c : cases) {
    const std::filesystem::path folder = dir / std::to_string(n++);
    std::filesystem::create_directories(folder);
    for (const std::string& f : c.folders) std::filesystem::create_directories(folder / f);
    for (const std::string& f : c.files) {
      std::filesystem::create_directories((folder / f).parent_path());
      testing::write_bytes(folder / f, "");
    }
    auto r = check_data_folder(folder);
    EXPECT_EQ(r ? "" : r.error().chain(),
              c.foreign.empty() ? ""
                                : "the data folder " + path_to_text(folder) + " holds " + c.foreign +
                                      ", which is not the agent's; give the service a folder of its own")
        << c.what;
  }
  // Not there yet, or a file in its place (which making the folder then
  // reports): nothing to refuse here.
  EXPECT_TRUE(check_data_folder(dir / "new" / "data"));
  testing::write_bytes(dir / "file", "x");
  EXPECT_TRUE(check_data_folder(dir / "file"));
}

}  // namespace
}  // namespace vi

namespace vi {
namespace {

TEST(IsSystemFolder, RootsAndTheSystemsOwnFolders) {
  struct Case {
    const char* folder;
    platform::PathStyle style;
    bool refused;
  } cases[] = {
      {"/", platform::PathStyle::Posix, true},
      {"/etc", platform::PathStyle::Posix, true},
      {"//etc/", platform::PathStyle::Posix, true},
      {"/var", platform::PathStyle::Posix, true},
      {"/var/lib", platform::PathStyle::Posix, true},
      {"/var/lib/", platform::PathStyle::Posix, true},
      {"/var/lib/vestrana-instrument", platform::PathStyle::Posix, false},
      {"/var/log", platform::PathStyle::Posix, false},
      {"/home", platform::PathStyle::Posix, true},
      {"/home/lab/vestrana", platform::PathStyle::Posix, false},
      {"/srv/lab", platform::PathStyle::Posix, false},
      {"/tmp/vi", platform::PathStyle::Posix, false},
      {"/ETC", platform::PathStyle::Posix, false},  // Linux names compare exactly
      {"/etc", platform::PathStyle::Windows, false},
      {"C:\\", platform::PathStyle::Windows, true},
      {"C:\\Windows\\vi", platform::PathStyle::Windows, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_folder(path_from_text(c.folder), c.style), c.refused) << c.folder;
  for (const char* top : {"/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib64", "/opt", "/proc", "/root", "/run",
                          "/sbin", "/srv", "/sys", "/tmp", "/usr", "/var"}) {
    EXPECT_TRUE(is_system_folder(top, platform::PathStyle::Posix)) << top;
  }
}

// The check alone: an install is never run against such a folder here.
TEST(CheckDataFolder, ItsRealPathDecides) {
  testing::TempDir dir("vi-install-check");
  EXPECT_TRUE(check_data_folder(dir / "data"));
  EXPECT_TRUE(check_data_folder(dir / "not" / "there" / "yet"));
  const std::filesystem::path root = dir.path().root_path();  // "/", or the drive of the temporary folder
  auto at_root = check_data_folder(root);
  ASSERT_FALSE(at_root);
  EXPECT_EQ(at_root.error().chain(), "the data folder " + path_to_text(root) +
                                         " is the root of a drive or file system; give the service a folder of its own");
  if (platform::host_is_windows()) return;  // Wine makes no symbolic links

  std::filesystem::create_directory_symlink("/", dir / "to-root");
  std::filesystem::create_directory_symlink("/etc", dir / "to-etc");
  std::filesystem::create_directory_symlink("/var", dir / "to-var");
  struct Case {
    std::filesystem::path folder;
    std::string error;  // "" when accepted
  } cases[] = {
      {dir / "to-root",
       "the data folder " + path_to_text(dir / "to-root") +
           " (really /) is the root of a drive or file system; give the service a folder of its own"},
      {dir / "to-etc", "the data folder " + path_to_text(dir / "to-etc") +
                           " (really /etc) is a system folder; give the service a folder of its own"},
      {dir / "to-var" / "lib", "the data folder " + path_to_text(dir / "to-var" / "lib") +
                                   " (really /var/lib) is a system folder; give the service a folder of its own"},
      {dir / "to-root" / "var" / "lib", "the data folder " + path_to_text(dir / "to-root" / "var" / "lib") +
                                            " (really /var/lib) is a system folder; give the service a folder of "
                                            "its own"},
      {"/usr/./", "the data folder /usr/./ is a system folder; give the service a folder of its own"},
      {dir / "to-var" / "lib" / "vi-not-there", ""},  // the default's place: /var/lib/vestrana-instrument
      {dir / "to-etc" / "vi-not-there", ""},
  };
  for (const auto& c : cases) {
    auto r = check_data_folder(c.folder);
    EXPECT_EQ(r ? "" : r.error().chain(), c.error) << c.folder;
  }
}

}  // namespace
}  // namespace vi
