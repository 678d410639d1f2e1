// The service commands run as a user runs them, where they end before the
// service manager is changed; and the service process with the real agent
// under systemd's notification protocol, the test holding the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/text.h"
#include "platform/env.h"
#include "platform/held_folder.h"
#include "platform/notify_socket.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/service_manager.h"
#include "platform/user.h"
#include "platform/wine.h"
#include "program.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ServiceProgram, ServiceRunOutsideTheServiceManagerFailsAtOnce) {
  testing::TempDir scratch("vi-e2e-service");
  auto run = run_agent_program({"service-run", "--data-dir", path_to_text(scratch / "data")}, {{"NOTIFY_SOCKET", ""}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  if (platform::host_is_windows()) {
    EXPECT_EQ(run.err,
              "error: not started by the Service Control Manager (IO error in winapi call); use `vestrana-instrument "
              "run` in a console\n");
  } else {
    EXPECT_EQ(run.err,
              "error: not started by systemd (no NOTIFY_SOCKET in the environment); use `vestrana-instrument run` in "
              "a console\n");
  }
}

TEST(ServiceProgram, APasswordIsRefusedBeforeTheServiceManagerIsAsked) {
  testing::TempDir scratch("vi-e2e-service");
  const std::filesystem::path data = scratch / "data";
  if (platform::host_is_windows()) {
    auto unset = run_agent_program(
        {"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_NO_SUCH_VARIABLE"});
    EXPECT_EQ(unset.exit_code, 1);
    EXPECT_EQ(unset.err, "error: environment variable VI_E2E_NO_SUCH_VARIABLE is not set\n");
    EXPECT_FALSE(std::filesystem::exists(data));

    // The default account is the virtual one, which has no password: refused
    // before the settings are saved.
    auto virtual_account =
        run_agent_program({"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_PASSWORD"},
                          {{"VI_E2E_PASSWORD", "secret"}});
    EXPECT_EQ(virtual_account.exit_code, 1);
    EXPECT_EQ(virtual_account.out, "");
    EXPECT_EQ(virtual_account.err, "error: the virtual service account has no password; drop --password-env\n");
    EXPECT_FALSE(std::filesystem::exists(data));
  } else {
    auto no_account = run_agent_program({"service", "install", "--data-dir", path_to_text(data)});
    EXPECT_EQ(no_account.exit_code, 1);
    EXPECT_EQ(no_account.err, "error: --account is required: name the user that runs the service\n");
    auto password = run_agent_program(
        {"service", "install", "--data-dir", path_to_text(data), "--account", "root", "--password-env", "HOME"});
    EXPECT_EQ(password.exit_code, 1);
    EXPECT_EQ(password.err, "error: a systemd service runs without a password; drop --password-env\n");
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

// Every entry of `folder`, the folder itself included: its path below the
// folder, owner, group, mode, kind and size (Linux's find), in order.
std::string linux_listing(const fs::path& folder) {
  auto found = platform::run_process("/usr/bin/find", {path_to_text(folder), "-printf", "%P %U:%G %m %y %s\n"}, {});
  if (!found || found->exit_code != 0) {
    ADD_FAILURE() << "list " << path_to_text(folder) << ": " << (found ? found->err : found.error().chain());
    return "";
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < found->out.size(); at = end + 1) {
    end = found->out.find('\n', at);
    lines.push_back(found->out.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// A home folder given as the data folder by mistake is refused as it is:
// nothing in it, its owner and its modes change, and no service is
// registered. On Linux as root in a private mount namespace, where systemd's
// unit folder and systemctl are the test's own (a faulty install must not
// reach the machine's); under Wine with its own service manager, where owners
// and modes are not there to compare (Wine keeps no ACLs).
TEST(ServiceProgram, InstallLeavesAFolderThatIsNotTheAgentsAsItWas) {
  const bool windows = platform::host_is_windows();
  if (windows && !platform::running_under_wine()) {
    GTEST_SKIP() << "a faulty install would register a service on this machine: run under Wine (CI), or by hand";
  }
  if (!windows && !platform::running_as_superuser()) GTEST_SKIP() << "a service is installed by root";
  testing::TempDir scratch("vi-e2e-install");
  const fs::path home = scratch / "labuser";
  fs::create_directories(home / "Documents");
  testing::write_bytes(home / "Documents" / "thesis.docx", "chapter 1");
  testing::write_bytes(home / ".bashrc", "PS1=lab");
  const std::string refusal = "error: the data folder " + path_to_text(home) +
                              " holds .bashrc, which is not the agent's; give the service a folder of its own\n";
  const std::vector<std::string> install = {"service", "install", "--no-start", "--data-dir", path_to_text(home)};

  if (windows) {
    auto run = run_agent_program(install);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal);
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home)) names.push_back(path_to_text(entry.path()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{path_to_text(home / ".bashrc"), path_to_text(home / "Documents"),
                                               path_to_text(home / "Documents" / "thesis.docx")}));
    EXPECT_EQ(testing::read_bytes(home / ".bashrc"), "PS1=lab");
    EXPECT_EQ(testing::read_bytes(home / "Documents" / "thesis.docx"), "chapter 1");
    auto status = run_agent_program({"service", "status"});
    EXPECT_EQ(status.exit_code, 1) << "a service was registered: " << status.out;
    if (status.exit_code == 0) (void)run_agent_program({"service", "uninstall", "--data-dir", path_to_text(home)});
    return;
  }

  // The home belongs to its user and group (ids without an account here).
  auto owned = platform::run_process("/bin/chown", {"-R", "4242:4242", path_to_text(home)}, {});
  ASSERT_TRUE(owned && owned->exit_code == 0);
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string before = linux_listing(home);

  const fs::path units = scratch / "units";
  const fs::path calls = scratch / "systemctl-calls";
  const fs::path systemctl = scratch / "systemctl";
  fs::create_directories(units);
  testing::write_bytes(systemctl, "#!/bin/sh\necho \"$*\" >> '" + path_to_text(calls) + "'\n");
  fs::permissions(systemctl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  // Exit code 97: the namespace could not be set up.
  const std::string setup =
      "if [ -d /etc/systemd/system ]; then mount --bind \"$1\" /etc/systemd/system || exit 97; fi; "
      "for tool in /usr/bin/systemctl /bin/systemctl; do "
      "if [ -e \"$tool\" ]; then mount --bind \"$2\" \"$tool\" || exit 97; fi; done; "
      "shift 2; exec \"$@\"";
  std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c", setup, "sh",
                                   path_to_text(units), path_to_text(systemctl),
                                   path_to_text(built_program("vestrana-instrument"))};
  args.insert(args.end(), install.begin(), install.end());
  args.insert(args.end(), {"--account", platform::account_ids("nobody") ? "nobody" : "daemon"});
  auto run = platform::run_process(
      "/usr/bin/unshare", args,
      {{"VESTRANA_INSTRUMENT_DIR", ""}, {"VESTRANA_INSTRUMENT_TEST_SYSTEM_KEY_FOLDER", path_to_text(scratch / "keys")}});
  ASSERT_TRUE(run) << run.error().chain();
  if (run->exit_code == 97 || run->err.starts_with("unshare: ")) {
    GTEST_SKIP() << "no private mount namespace here: " << run->err;
  }
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, refusal);
  EXPECT_EQ(linux_listing(home), before);
  EXPECT_FALSE(fs::exists(scratch / "keys")) << "the account's key folder was made";
  EXPECT_TRUE(fs::is_empty(units)) << "a unit was written";
  EXPECT_FALSE(fs::exists(calls)) << testing::read_bytes(calls);
}

// What the service wrote into its daily logs: nothing before it made its
// logs folder. A folder that cannot be listed fails the test.
std::string logged(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "logs", ec)) all += testing::read_bytes(entry.path());
  if (ec && ec != std::errc::no_such_file_or_directory) {
    ADD_FAILURE() << "list " << path_to_text(data / "logs") << ": " << ec.message();
  }
  return all;
}

std::size_t heartbeats(const FakeServerProcess& server) {
  std::size_t n = 0;
  for (const auto& r : server.get("/fake/requests")) {
    n += r["method"] == "POST" && r["path"] == "/api/instrument/heartbeat" ? 1 : 0;
  }
  return n;
}

bool holds(const FakeServerProcess& server, const std::string& path, const std::string& bytes) {
  for (const json::Value& f : server.files()) {
    if (f["path"] == path) return f["size"] == bytes.size();
  }
  return false;
}

// systemd starts the program with `service-run` and NOTIFY_SOCKET; the agent
// is the real one, on an enrolled data folder.
class ServiceRunUnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::host_is_windows()) {
      GTEST_SKIP() << "systemd's notification protocol is Linux's; the Service Control Manager runs the agent in "
                      "the service tests under Wine";
    }
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    auto bound = platform::bind_notify_socket(scratch_ / "notify");
    ASSERT_TRUE(bound) << bound.error().chain();
    socket_ = std::move(*bound);
    fs::create_directories(exports_);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")},
            {"NOTIFY_SOCKET", path_to_text(scratch_ / "notify")}};
  }
  std::unique_ptr<AgentProcess> start() {
    return std::make_unique<AgentProcess>(std::vector<std::string>{"service-run", "--data-dir", path_to_text(data_)},
                                          env(), scratch_ / "service.out");
  }

  FakeServerProcess server_{{"--code", "SVC-1", "--name", "HPLC 2"}};
  testing::TempDir scratch_{"vi-e2e-service"};
  fs::path data_ = scratch_ / "data";
  fs::path exports_ = scratch_ / "exports";
  std::unique_ptr<platform::NotifySocket> socket_;
};

TEST_F(ServiceRunUnderSystemd, SigtermStopsTheRealAgentInOrderAndTheProcessExits0) {
  ASSERT_EQ(enrol_and_watch(data_, server_.url(), "SVC-1", exports_, env()), "");
  auto service = start();
  ASSERT_TRUE(service->started());
  EXPECT_EQ(socket_->next(120s), "READY=1\nSTATUS=Running");

  // The agent is at work: a file goes up, the first heartbeat is in.
  const std::string bytes = "sample,value\nA1,0.25\n";
  testing::write_bytes(scratch_ / "result.csv", bytes);
  fs::rename(scratch_ / "result.csv", exports_ / "result.csv");
  ASSERT_TRUE(testing::eventually([&] { return holds(server_, "result.csv", bytes); }, 180s)) << service->output();
  ASSERT_TRUE(testing::eventually([&] { return heartbeats(server_) >= 1; }, 180s)) << service->output();
  const std::size_t before = heartbeats(server_);

  EXPECT_EQ(service->request_stop_and_wait(), 0) << service->output();
  EXPECT_EQ(service->output(), "");  // a service writes to its logs only
  EXPECT_EQ(socket_->next(60s), "STOPPING=1\nSTATUS=Stopped");
  // The heartbeat's last report, sent while stopping (the interval is far
  // longer than this test).
  EXPECT_GT(heartbeats(server_), before);
  const std::string log = logged(data_);
  EXPECT_NE(log.find("agent starting"), std::string::npos) << log;
  EXPECT_NE(log.find("agent stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ServiceRunUnderSystemd, AnAgentErrorExitsNonZeroSoSystemdRestartsIt) {
  // Not enrolled: the agent's first life fails.
  auto service = start();
  ASSERT_TRUE(service->started());
  EXPECT_EQ(socket_->next(120s), "READY=1\nSTATUS=Running");
  EXPECT_EQ(socket_->next(120s), "STOPPING=1\nSTATUS=Stopped");
  EXPECT_EQ(service->wait_for_exit(), 1);
  EXPECT_EQ(service->output(), "error: this PC is not enrolled yet: run `vestrana-instrument enroll <code>` with a code "
                               "from Settings > Instruments\n");
  EXPECT_NE(logged(data_).find("ERROR agent: this PC is not enrolled yet"), std::string::npos) << logged(data_);
}

// A service account as admins make them (useradd -r, adduser --system): no
// home of its own to keep the token's key in. The key goes to the account's
// folder in the system key folder, which `service install` makes as root;
// without that folder the pending code is kept, unsent. Run as `nobody`
// (home /nonexistent), with the system key folder moved into the test's
// scratch folder through the test-only variable (no test writes under
// /var/lib), and the program copied where the account can run it (the build
// tree may lie in root's home).
class ServiceRunAsSystemAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::host_is_windows()) GTEST_SKIP() << "systemd's accounts and notification protocol are Linux's";
    if (!platform::running_as_superuser()) GTEST_SKIP() << "starting the service as another account needs root";
    account_ = platform::account_ids("nobody");
    ASSERT_TRUE(account_) << "no account nobody";
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    saved_keys_ = platform::system_key_folder();
    platform::set_system_key_folder(keys_);

    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(scratch_.path(), open);
    fs::create_directories(scratch_ / "bin");
    fs::permissions(scratch_ / "bin", open);
    fs::copy_file(built_program("vestrana-instrument"), program_);
    fs::permissions(program_, open);

    // The data folder as `service install --enroll` leaves it: the settings
    // and the pending code, written as root, then handed to the account.
    auto deferred = run_agent_program(
        {"enroll", "SVC-1", "--defer", "--server", server_.url(), "--data-dir", path_to_text(data_)});
    ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
    auto held = platform::walk_to_folder(data_, "nobody");
    ASSERT_TRUE(held) << held.error().chain();
    auto handed = platform::system_service_manager()->secure_data_dir(
        held->held, "nobody", {"config.json", "pending-enrolment.json", "logs"});
    ASSERT_TRUE(handed) << handed.error().chain();

    auto bound = platform::bind_notify_socket(scratch_ / "notify");
    ASSERT_TRUE(bound) << bound.error().chain();
    socket_ = std::move(*bound);
    fs::permissions(scratch_ / "notify", fs::perms::all);
  }

  void TearDown() override {
    if (!saved_keys_.empty()) platform::set_system_key_folder(saved_keys_);
  }

  // What `service install --account nobody` does for the key before it
  // changes anything else.
  void install_prepares_the_key_folder() {
    auto prepared = platform::system_service_manager()->prepare_account("nobody");
    ASSERT_TRUE(prepared) << prepared.error().chain();
  }

  // systemd starting the service as the account: `service-run` with
  // NOTIFY_SOCKET and the account's home in HOME; the exit code once it has
  // reported Running and then Stopped (after a SIGTERM when `stop`).
  int run_service(bool stop) {
    auto child = platform::spawn_process(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(account_->uid), "--regid=" + std::to_string(account_->gid), "--clear-groups",
         path_to_text(program_), "service-run", "--data-dir", path_to_text(data_)},
        {{"NOTIFY_SOCKET", path_to_text(scratch_ / "notify")},
         {"HOME", "/nonexistent"},
         {"VESTRANA_INSTRUMENT_DIR", ""},
         {"VESTRANA_INSTRUMENT_TEST_SYSTEM_KEY_FOLDER", path_to_text(keys_)}},
        scratch_ / "service.out");
    EXPECT_TRUE(child) << child.error().chain();
    if (!child) return -1;
    EXPECT_EQ(socket_->next(120s), "READY=1\nSTATUS=Running") << testing::read_bytes(scratch_ / "service.out");
    std::optional<int> ended;
    auto running = [&] {
      if (ended) return false;
      auto code = child->wait_for(0ms);
      if (code && !*code) return true;
      ended = code ? **code : -1;
      return false;
    };
    if (stop) {
      EXPECT_TRUE(testing::eventually(
          [&] { return count(logged(data_), "agent starting") > starts_ || !running(); }, 180s))
          << logged(data_);
      if (running()) {
        ++starts_;
        EXPECT_TRUE(child->request_stop());
      } else {
        ADD_FAILURE() << "the service ended before the agent started: " << logged(data_);
      }
    }
    EXPECT_EQ(socket_->next(180s), "STOPPING=1\nSTATUS=Stopped") << logged(data_);
    if (ended) return *ended;
    auto code = child->wait_for(180s);
    return code && *code ? **code : -1;
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::size_t enrol_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.get("/fake/requests")) n += r["path"] == "/api/instrument/enroll" ? 1 : 0;
    return n;
  }

  FakeServerProcess server_{{"--code", "SVC-1", "--name", "HPLC 2"}};
  testing::TempDir scratch_{"vi-e2e-account"};
  fs::path program_ = scratch_ / "bin" / "vestrana-instrument";
  fs::path data_ = scratch_ / "data";
  fs::path keys_ = scratch_ / ".vestrana-instrument-keys";
  fs::path key_ = keys_ / "nobody" / "protect.key";
  fs::path saved_keys_;
  std::optional<platform::AccountIds> account_;
  std::unique_ptr<platform::NotifySocket> socket_;
  std::size_t starts_ = 0;
};

TEST_F(ServiceRunAsSystemAccount, TheTokenIsStoredAndTheCodeSpentOnce) {
  install_prepares_the_key_folder();
  EXPECT_EQ(run_service(true), 0) << testing::read_bytes(scratch_ / "service.out");
  EXPECT_EQ(enrol_requests(), 1u);
  EXPECT_FALSE(fs::exists(data_ / "pending-enrolment.json"));
  EXPECT_TRUE(fs::exists(data_ / "token.bin"));
  EXPECT_TRUE(fs::exists(key_));
  EXPECT_EQ(count(logged(data_), "enrolled with the pending code"), 1u) << logged(data_);

  // The next start reads the token with the same key: no second exchange.
  EXPECT_EQ(run_service(true), 0) << testing::read_bytes(scratch_ / "service.out");
  EXPECT_EQ(enrol_requests(), 1u);
  EXPECT_EQ(logged(data_).find("ERROR"), std::string::npos) << logged(data_);
}

TEST_F(ServiceRunAsSystemAccount, AKeyPlaceThatCannotBeMadeKeepsTheCode) {
  // Without its folder the account cannot make its key: the first life ends
  // not enrolled, and the service stops with exit code 1 for a restart.
  EXPECT_EQ(run_service(false), 1) << testing::read_bytes(scratch_ / "service.out");
  const std::string log = logged(data_);
  EXPECT_NE(log.find("ERROR pending enrolment failed: could not encrypt the token with the key file " +
                     path_to_text(key_)),
            std::string::npos)
      << log;
  EXPECT_EQ(enrol_requests(), 0u);
  EXPECT_TRUE(fs::exists(data_ / "pending-enrolment.json"));
  EXPECT_FALSE(fs::exists(data_ / "token.bin"));

  // Once `service install` has made the folder, the same code goes through.
  install_prepares_the_key_folder();
  EXPECT_EQ(run_service(true), 0) << testing::read_bytes(scratch_ / "service.out");
  EXPECT_EQ(enrol_requests(), 1u);
  EXPECT_FALSE(fs::exists(data_ / "pending-enrolment.json"));
  EXPECT_TRUE(fs::exists(key_));
}

}  // namespace
}  // namespace vi::e2e
