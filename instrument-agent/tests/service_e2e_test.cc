// The service commands run as a user runs them, where they end before the
// service manager is changed; and the service process with the real agent
// under systemd's notification protocol, the test holding the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/text.h"
#include "platform/env.h"
#include "platform/notify_socket.h"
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
  const std::string cause =
      platform::host_is_windows() ? "IO error in winapi call" : "no NOTIFY_SOCKET in the environment";
  EXPECT_EQ(run.err, "error: not started by the Service Control Manager (" + cause +
                         "); use `vestrana-instrument run` in a console\n");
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

    // The default account is the virtual one, which has no password; the
    // settings are saved first.
    auto virtual_account =
        run_agent_program({"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_PASSWORD"},
                          {{"VI_E2E_PASSWORD", "secret"}});
    EXPECT_EQ(virtual_account.exit_code, 1);
    EXPECT_EQ(virtual_account.out, "");
    EXPECT_EQ(virtual_account.err, "error: the virtual service account has no password; drop --password-env\n");
    EXPECT_TRUE(std::filesystem::exists(data / "config.json"));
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

// What the service wrote into its daily logs.
std::string logged(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "logs", ec)) all += testing::read_bytes(entry.path());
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
  const json::Value files = server.get("/fake/files");
  if (!files.is_object()) return false;
  for (const auto& f : files["files"]) {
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

}  // namespace
}  // namespace vi::e2e
