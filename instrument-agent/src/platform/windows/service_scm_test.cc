// The service under the real Service Control Manager (Wine's in CI): the
// program's own `service` commands against it, and the service process run
// by it. These tests create the service `vestrana-instrument` on this
// machine, so they run only under Wine, one test process at a time, and
// remove the service again however they end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/held_folder.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/service_text.h"
#include "platform/windows/handle.h"
#include "platform/windows/sc_handle.h"
#include "platform/windows/service_manager_win.h"
#include "platform/windows/trust.h"
#include "platform/windows/win.h"
// clang-format off: needs windows.h first
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on
#include "platform/wine.h"
#include "testing/built_program.h"
#include "testing/eventually.h"
#include "testing/fake_server.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using namespace std::chrono_literals;
constexpr const wchar_t* kName = L"vestrana-instrument";

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  std::wstring_view v(w);
  return utf16_to_utf8(std::u16string(v.begin(), v.end()));
}

// The service as the manager has it: none when it is not installed. A
// manager that cannot be asked fails the test.
struct Stored {
  std::string display_name, binary_path, account, description;
  DWORD service_type = 0, start_type = 0;
  DWORD state = 0, exit_code = 0;
};

std::optional<Stored> stored_service() {
  auto failed = [](const char* call) {
    ADD_FAILURE() << call << ": " << last_os_error().message();
    return std::nullopt;
  };
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return failed("OpenSCManagerW");
  ScHandle service(OpenServiceW(manager.get(), kName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
    return failed("OpenServiceW");
  }
  Stored s;
  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<char> buf(needed + 16);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buf.size()), &needed)) {
    return failed("QueryServiceConfigW");
  }
  s.display_name = narrow(config->lpDisplayName);
  s.binary_path = narrow(config->lpBinaryPathName);
  s.account = narrow(config->lpServiceStartName);
  s.service_type = config->dwServiceType;
  s.start_type = config->dwStartType;
  needed = 0;
  QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<char> desc(needed + 16);
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<LPBYTE>(desc.data()),
                            static_cast<DWORD>(desc.size()), &needed)) {
    return failed("QueryServiceConfig2W");
  }
  s.description = narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data())->lpDescription);
  SERVICE_STATUS_PROCESS status{};
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                            &needed)) {
    return failed("QueryServiceStatusEx");
  }
  s.state = status.dwCurrentState;
  s.exit_code = status.dwWin32ExitCode;
  return s;
}

// The service managers running on this machine. More than one happens under
// Wine ("wineboot -i" starts a second one): each client then reaches either,
// and a service that one created is missing from the other.
int service_managers() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"services.exe") == 0) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// Stops and deletes the service, and waits until the manager has let it go.
void remove_service() {
  {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return;
    ScHandle service(OpenServiceW(manager.get(), kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service.get() == nullptr) return;
    SERVICE_STATUS status{};
    (void)ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    (void)testing::eventually(
        [&] {
          auto s = stored_service();
          return !s || s->state == SERVICE_STOPPED;
        },
        60s);
    (void)DeleteService(service.get());
  }
  (void)testing::eventually([] { return !stored_service(); }, 60s);
}

// One test process at a time creates the service (the lock is dropped with
// the process, however it ends); a service left by a test that died is
// removed first, and the service is removed at the end whatever happened.
class ServiceUnderScm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_under_wine()) {
      GTEST_SKIP() << "installs and starts a service on this machine: run under Wine (CI), or by hand";
    }
    lock_ = CreateMutexW(nullptr, FALSE, L"Global\\vestrana-instrument-service-tests");
    ASSERT_NE(lock_, nullptr);
    DWORD waited = WaitForSingleObject(lock_, 600000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
    locked_ = true;
    ASSERT_EQ(service_managers(), 1) << "start the Wine prefix with plain `wineboot`, not `wineboot -i`";
    remove_service();
    ASSERT_FALSE(stored_service()) << "a service vestrana-instrument exists and cannot be removed";
  }

  void TearDown() override {
    if (locked_) {
      remove_service();
      ReleaseMutex(lock_);
    }
    if (lock_ != nullptr) CloseHandle(lock_);
  }

  static ProcessOutput program(const std::vector<std::string>& args) {
    auto run = run_process(testing::built_program("vestrana-instrument"), args, {});
    if (!run) return ProcessOutput{-1, "", "could not run the program: " + run.error().chain()};
    return *run;
  }

  // The service `vestrana-instrument` running a program of this build under
  // LocalSystem (under Wine the one account there is).
  static void create_test_service(const std::string& program, std::vector<std::string> args) {
    ServiceDefinition definition{
        .name = "vestrana-instrument",
        .display_name = "Vestrana Instrument Uploader (test)",
        .description = "test",
        .program = testing::built_program(program),
        .args = std::move(args),
        .account = "LocalSystem",
        .password = std::nullopt,
        .restart_delays = {60s},
        .failure_reset = 86400s,
        .stop_timeout = 60s,
    };
    ignore_error(system_service_manager()->create_service(definition),
                 "Wine refuses the delayed start, yet the service exists");
  }

  static bool state_is(DWORD state) {
    return testing::eventually(
        [&] {
          auto s = stored_service();
          return s && s->state == state;
        },
        120s);
  }

  HANDLE lock_ = nullptr;
  bool locked_ = false;
  testing::TempDir dir_{"vi-scm"};
  std::filesystem::path data_ = dir_ / "lab data";  // the blank must survive the command line
};

TEST_F(ServiceUnderScm, InstallStopsWhereWineRefusesThenTheServiceStartsFailsAndIsRemoved) {
  // Wine refuses the delayed automatic start: the Part's service API error
  // with its cause, after the service was created.
  auto install = program({"service", "install", "--data-dir", path_to_text(data_)});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_TRUE(install.err.starts_with("error: IO error in winapi call: ")) << install.err;
  EXPECT_TRUE(install.err.ends_with(")\n")) << install.err;
  EXPECT_TRUE(std::filesystem::exists(data_ / "config.json"));
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "logs"));

  auto stored = stored_service();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->display_name, "Vestrana Instrument Uploader");
  EXPECT_EQ(stored->description, "Uploads finished instrument files to Vestrana with this instrument's token.");
  EXPECT_EQ(stored->service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(stored->start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(stored->account, "NT SERVICE\\vestrana-instrument");
  const std::string exe = path_to_text(testing::built_program("vestrana-instrument"));
  EXPECT_EQ(stored->binary_path, windows_command_line(exe, {"service-run", "--data-dir", path_to_text(data_)}));
  EXPECT_NE(stored->binary_path.find("\"" + path_to_text(data_) + "\""), std::string::npos) << stored->binary_path;
  EXPECT_EQ(stored->state, static_cast<DWORD>(SERVICE_STOPPED));

  // A second install finds the service there.
  auto again = program({"service", "install", "--data-dir", path_to_text(data_)});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "error: create the service: IO error in winapi call; a service of this name is installed already: "
            "remove it first with `vestrana-instrument service uninstall`\n");

  // Started, the service runs `service-run` with this data folder; its agent
  // fails at once (not enrolled), so it reports Stopped with exit code 1.
  auto start = program({"service", "start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "");
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto s = stored_service();
        return s && s->state == SERVICE_STOPPED && s->exit_code != ERROR_SERVICE_NEVER_STARTED;
      },
      120s));
  EXPECT_EQ(stored_service()->exit_code, 1u);
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "logs"))
    logged += testing::read_bytes(entry.path());
  EXPECT_NE(logged.find("ERROR agent: "), std::string::npos) << logged;

  auto status = program({"service", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Stopped\n");
  auto stop = program({"service", "stop"});  // stopped already: nothing to send
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");

  auto uninstall = program({"service", "uninstall", "--data-dir", path_to_text(data_)});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Service removed. The data folder " + path_to_text(data_) + " was kept.\n");
  EXPECT_TRUE(std::filesystem::exists(data_ / "config.json"));
  ASSERT_TRUE(testing::eventually([] { return !stored_service(); }, 60s));

  auto gone = program({"service", "status"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(
      gone.err,
      "error: the vestrana-instrument service is not installed (or you are not Administrator): IO error in winapi "
      "call\n");
}

TEST_F(ServiceUnderScm, StopEndsTheAgentInOrderAndTheServiceStopsWell) {
  // The service process with a stand-in agent that runs until it is stopped.
  std::filesystem::create_directories(data_);
  create_test_service("vestrana-service-host", {path_to_text(data_), "wait"});
  ASSERT_TRUE(stored_service());

  auto start = program({"service", "start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  ASSERT_TRUE(state_is(SERVICE_RUNNING));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(data_ / "agent-started"); }, 60s));
  auto status = program({"service", "status"});
  EXPECT_EQ(status.out, "Running\n");

  auto stop = program({"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  ASSERT_TRUE(state_is(SERVICE_STOPPED));
  EXPECT_EQ(stored_service()->exit_code, 0u);
  EXPECT_TRUE(std::filesystem::exists(data_ / "stopped-in-order"));

  // Uninstall of a running service stops it without waiting and removes it.
  ASSERT_EQ(program({"service", "start"}).exit_code, 0);
  ASSERT_TRUE(state_is(SERVICE_RUNNING));
  auto uninstall = program({"service", "uninstall", "--data-dir", "relative\\..\\as given"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Service removed. The data folder relative\\..\\as given was kept.\n");
  ASSERT_TRUE(testing::eventually([] { return !stored_service(); }, 60s));
}

TEST_F(ServiceUnderScm, TheRealAgentOnAnEnrolledFolderRunsAndStopsInOrder) {
  testing::FakeServer server;
  ASSERT_GT(server.port(), 0);
  server.add_enrolment_code("SCM-1", "scm-token", {{"name", "HPLC 3"}});
  server.set_token("scm-token");
  auto enrolled = program({"enroll", "SCM-1", "--server", server.base_url(), "--data-dir", path_to_text(data_)});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;

  // Under Wine every process runs as the one account that enrolled, so the
  // service can read the token back.
  create_test_service("vestrana-instrument", {"service-run", "--data-dir", path_to_text(data_)});
  ASSERT_TRUE(stored_service());

  auto heartbeats = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST" && r.path == "/api/instrument/heartbeat" ? 1 : 0;
    return n;
  };
  auto start = program({"service", "start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  ASSERT_TRUE(state_is(SERVICE_RUNNING));
  // The agent runs: its first heartbeat reaches the server.
  ASSERT_TRUE(testing::eventually([&] { return heartbeats() >= 1; }, 120s));
  const std::size_t before = heartbeats();
  auto status = program({"service", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Running\n");

  auto stop = program({"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  ASSERT_TRUE(state_is(SERVICE_STOPPED));
  EXPECT_EQ(stored_service()->exit_code, 0u);
  // Stopped in order: the last heartbeat, then the agent's last word.
  EXPECT_GT(heartbeats(), before);
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "logs"))
    logged += testing::read_bytes(entry.path());
  EXPECT_NE(logged.find("agent starting"), std::string::npos) << logged;
  EXPECT_NE(logged.find("agent stopped"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
}

TEST_F(ServiceUnderScm, TheServiceBesideAConsoleRunOnItsDataFolderStopsWithTheFailure) {
  testing::FakeServer server;
  ASSERT_GT(server.port(), 0);
  server.add_enrolment_code("SCM-2", "scm-token", {{"name", "HPLC 5"}});
  server.set_token("scm-token");
  auto enrolled = program({"enroll", "SCM-2", "--server", server.base_url(), "--data-dir", path_to_text(data_)});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;

  // The likely way a lab meets two agents: `run` in a console while the
  // service is there.
  auto console = spawn_process(testing::built_program("vestrana-instrument"),
                               {"run", "--data-dir", path_to_text(data_)}, {}, dir_ / "console.out");
  ASSERT_TRUE(console) << console.error().message();
  // Ended however the test ends: a child left running is waited for.
  struct Ender {
    ChildProcess& child;
    ~Ender() { ignore_error(child.kill(), "clean-up: it may have ended already"); }
  } ender{*console};
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_bytes(dir_ / "console.out").find("agent starting") != std::string::npos; }, 120s))
      << testing::read_bytes(dir_ / "console.out");

  create_test_service("vestrana-instrument", {"service-run", "--data-dir", path_to_text(data_)});
  ASSERT_TRUE(stored_service());
  auto start = program({"service", "start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto s = stored_service();
        return s && s->state == SERVICE_STOPPED && s->exit_code != ERROR_SERVICE_NEVER_STARTED;
      },
      120s));
  EXPECT_EQ(stored_service()->exit_code, 1u);
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "logs"))
    logged += testing::read_bytes(entry.path());
  EXPECT_NE(logged.find("ERROR agent: another agent is already running on this data folder (" + path_to_text(data_) +
                        ")"),
            std::string::npos)
      << logged;

  // The console run went on all along.
  auto running = console->wait_for(0ms);
  EXPECT_TRUE(running && !*running) << testing::read_bytes(dir_ / "console.out");
}

TEST(WindowsPermissionRuns, IcaclsIsTheSystemsOwnByItsFullPath) {
  testing::TempDir dir("vi-acl-runs");
  const std::filesystem::path data = dir / "vi";
  std::filesystem::create_directories(data / "logs");
  auto walked = walk_to_folder(data, "NT SERVICE\\vestrana-instrument");
  ASSERT_TRUE(walked) << walked.error().chain();
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> runs;
  ProcessOutput answer;
  auto manager =
      windows_service_manager([&](const std::filesystem::path& program, const std::vector<std::string>& args) {
        runs.emplace_back(program, args);
        return Result<ProcessOutput>(answer);
      });
  ASSERT_TRUE(manager->secure_data_dir(walked->held, "NT SERVICE\\vestrana-instrument", {}));
  auto system = system_folder();
  ASSERT_TRUE(system) << system.error().chain();
  ASSERT_EQ(runs.size(), 2u);
  auto lists = data_dir_acl_args(path_to_text(data), "NT SERVICE\\vestrana-instrument");
  for (std::size_t i = 0; i < 2; ++i) {
    // Never found by its bare name (in the working folder or beside the program).
    EXPECT_TRUE(runs[i].first.is_absolute());
    EXPECT_EQ(runs[i].first, *system / "icacls.exe");
    EXPECT_EQ(runs[i].second, lists[i]);
  }

  // A failed run: its output, then its error output; the second run is not made.
  runs.clear();
  answer = ProcessOutput{5, "C:\\Data\\vi: Access is denied.\r\n", "Successfully processed 0 files\xFF"};
  auto failed = manager->secure_data_dir(walked->held, "LAB\\svc", {});
  ASSERT_FALSE(failed);
  const auto* not_secured = failed.error().find<DataDirNotSecured>();
  ASSERT_NE(not_secured, nullptr);
  EXPECT_EQ(not_secured->detail, "C:\\Data\\vi: Access is denied.\r\nSuccessfully processed 0 files\xEF\xBF\xBD");
  EXPECT_EQ(runs.size(), 1u);
}

// The tool works by the folder's path: while it runs, the folder and what is
// in it cannot be renamed, so the path names what was checked.
TEST(WindowsPermissionRuns, TheToolNeverActsOnAnotherFolderThanTheChecked) {
  testing::TempDir dir("vi-acl-held");
  const std::filesystem::path data = dir / "vi";
  std::filesystem::create_directories(data / "logs");
  testing::write_bytes(data / "config.json", "{}");
  auto walked = walk_to_folder(data, "NT SERVICE\\vestrana-instrument");
  ASSERT_TRUE(walked) << walked.error().chain();
  std::vector<std::string> moved;
  std::size_t runs = 0;
  auto manager = windows_service_manager([&](const std::filesystem::path&, const std::vector<std::string>&) {
    ++runs;
    for (const auto& [from, to] : {std::pair{data, dir / "away"}, std::pair{data / "logs", data / "logs-away"},
                                   std::pair{data / "config.json", data / "config.old"}}) {
      if (MoveFileExW(from.c_str(), to.c_str(), 0)) moved.push_back(path_to_text(from));
    }
    return Result<ProcessOutput>(ProcessOutput{});
  });
  ASSERT_TRUE(manager->secure_data_dir(walked->held, "NT SERVICE\\vestrana-instrument", {}));
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(moved, std::vector<std::string>{});
}

// Names that end in a dot or a space, with a twin that differs only by them
// and without one: what is held while the tool runs is each entry as it was
// listed, reached through the handle of its folder (an ordinary path would
// drop the dots and spaces and reach the twin, or nothing).
TEST(WindowsPermissionRuns, EachEntryIsHeldByItsOwnName) {
  testing::TempDir dir("vi-acl-names");
  const std::filesystem::path data = dir / "vi";
  for (const char* folder : {"logs", "logs.", "old "}) {
    ASSERT_TRUE(platform::create_directories(testing::verbatim(data / folder))) << folder;
  }
  const char* files[] = {"logs/agent-2025-01-01.log", "logs./agent-2025-01-02.log", "old /notes.txt",
                         "config.json",               "config.json.",               "token.bin "};
  for (const char* file : files) testing::write_bytes(testing::verbatim(data / path_from_text(file)), file);
  auto walked = walk_to_folder(data, "NT SERVICE\\vestrana-instrument");
  ASSERT_TRUE(walked) << walked.error().chain();
  std::vector<std::string> moved;
  std::size_t runs = 0;
  auto manager = windows_service_manager([&](const std::filesystem::path&, const std::vector<std::string>&) {
    ++runs;
    for (const char* name : {"logs.", "old ", "config.json.", "token.bin ", "logs./agent-2025-01-02.log",
                             "old /notes.txt"}) {
      const std::filesystem::path from = testing::verbatim(data / path_from_text(name));
      std::filesystem::path to = from;
      to += L"-away";
      if (MoveFileExW(from.c_str(), to.c_str(), 0)) moved.push_back(name);
    }
    return Result<ProcessOutput>(ProcessOutput{});
  });
  auto secured = manager->secure_data_dir(walked->held, "NT SERVICE\\vestrana-instrument", {});
  ASSERT_TRUE(secured) << secured.error().chain();
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(moved, std::vector<std::string>{});
}

// A junction that appears below the folder during the first run stops the
// second, which goes down the whole tree.
TEST(WindowsPermissionRuns, NoRunGoesDownThroughAJunction) {
  testing::TempDir dir("vi-acl-junction");
  if (auto why = testing::folder_links_unavailable(dir.path())) GTEST_SKIP() << *why;
  const std::filesystem::path data = dir / "vi";
  std::filesystem::create_directories(data / "logs");
  auto walked = walk_to_folder(data, "NT SERVICE\\vestrana-instrument");
  ASSERT_TRUE(walked) << walked.error().chain();
  auto manager = windows_service_manager([&](const std::filesystem::path&, const std::vector<std::string>&) {
    if (auto made = testing::make_folder_link(data / "logs" / "agent-2025-01-01.log", dir.path()))
      ADD_FAILURE() << *made;
    return Result<ProcessOutput>(ProcessOutput{});
  });
  auto stopped = manager->secure_data_dir(walked->held, "NT SERVICE\\vestrana-instrument", {});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find<DataDirNotSecured>(), nullptr);
  EXPECT_EQ(stopped.error().chain(), path_to_text(data / "logs" / "agent-2025-01-01.log") + " is a link or junction");
}

// The rules of the folder `folder`, each allowing rule as "{sid} {mask}".
std::vector<std::string> allowed_in(const std::filesystem::path& folder) {
  Handle h(CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto rules = access_rules_of(h.get());
  std::vector<std::string> out;
  if (!rules || !rules->rules) return {"no rules: " + (rules ? std::string("none") : rules.error().message())};
  for (const AccessRule& rule : *rules->rules) {
    if (rule.allow && !rule.inherit_only) out.push_back(rule.sid + " " + std::to_string(rule.mask));
  }
  return out;
}

// The grants of the permission runs replace the three accounts' rules but
// leave any other explicit one: an explicit Users (W) that someone gave the
// folder would survive the install. The folder gets its whole rule list
// before the first run, through the hold, and nothing else survives.
TEST(WindowsPermissionRuns, NoOtherAccountsRuleSurvives) {
  testing::TempDir dir("vi-acl-exact");
  const std::filesystem::path data = dir / "vi";
  std::filesystem::create_directories(data / "logs");
  {
    PSECURITY_DESCRIPTOR given = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120116;;;BU)", SDDL_REVISION_1, &given, nullptr));
    Handle h(CreateFileW(data.c_str(), WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const bool set = SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, given);
    LocalFree(given);
    ASSERT_TRUE(set) << last_os_error().message();
  }
  const std::string users_write = "S-1-5-32-545 " + std::to_string(0x120116);
  const auto before = allowed_in(data);
  if (std::find(before.begin(), before.end(), users_write) == before.end()) {
    GTEST_SKIP() << "the system here keeps no access rules that a test gives (Wine)";
  }
  const std::string account = "NT SERVICE\\vestrana-instrument";
  auto walked = walk_to_folder(data, account);
  ASSERT_TRUE(walked) << walked.error().chain();
  std::vector<std::vector<std::string>> seen;
  auto manager = windows_service_manager([&](const std::filesystem::path&, const std::vector<std::string>&) {
    seen.push_back(allowed_in(data));
    return Result<ProcessOutput>(ProcessOutput{});
  });
  auto secured = manager->secure_data_dir(walked->held, account, {});
  ASSERT_TRUE(secured) << secured.error().chain();
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<std::string> exact = {"S-1-5-18 " + std::to_string(0x1f01ff), "S-1-5-32-544 " + std::to_string(0x1f01ff),
                                          account_sid(account) + " " + std::to_string(0x1301bf)};
  EXPECT_EQ(seen[0], exact) << "before the first run";
  EXPECT_EQ(allowed_in(data), exact);
}

}  // namespace
}  // namespace vi::platform
