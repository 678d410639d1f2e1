// The service process as systemd runs it: readiness and stopping through the
// notification socket, SIGTERM as the Stop control, the exit code as the
// service's outcome. The socket is the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "base/text.h"
#include "platform/notify_socket.h"
#include "platform/process.h"
#include "testing/built_program.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using namespace std::chrono_literals;

// Binds a notify socket in a scratch folder and passes its path as NOTIFY_SOCKET, so the child
// sends its readiness and stopping messages to the test as it would to systemd.
class ServiceUnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind_notify_socket(socket_path_);
    ASSERT_TRUE(bound) << bound.error().chain();
    socket_ = std::move(*bound);
    // The service host gets this folder as its data folder and writes its marker files there, so
    // it must exist before any child starts.
    std::filesystem::create_directories(data_);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"NOTIFY_SOCKET", path_to_text(socket_path_)}};
  }

  testing::TempDir dir_{"vi-sd"};
  std::filesystem::path socket_path_ = dir_ / "notify";
  std::filesystem::path data_ = dir_ / "data";
  std::unique_ptr<NotifySocket> socket_;
};

TEST_F(ServiceUnderSystemd, SigtermStopsTheAgentInOrderAndTheProcessExits0) {
  auto child = spawn_process(testing::built_program("vestrana-service-host"), {path_to_text(data_), "wait"}, env());
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ(socket_->next(60s), "READY=1\nSTATUS=Running");
  // The readiness message can arrive before the agent has started, so the marker file is polled
  // for rather than checked once.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(data_ / "agent-started"); }, 60s));
  EXPECT_FALSE(std::filesystem::exists(data_ / "stopped-in-order"));

  ASSERT_TRUE(child->request_stop());
  // The wait runs on its own thread so that a service that never stops fails the test after 120 s
  // instead of hanging it.
  auto exit_code = std::async(std::launch::async, [&] { return child->wait(); });
  if (exit_code.wait_for(120s) != std::future_status::ready) {
    // The child is killed before FAIL returns, so no service host outlives the test.
    ignore_error(child->kill(), "the test fails anyway: the kill only ends the child");
    FAIL() << "the service did not stop";
  }
  auto code = exit_code.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(socket_->next(60s), "STOPPING=1\nSTATUS=Stopped");
  EXPECT_TRUE(std::filesystem::exists(data_ / "stopped-in-order"));
}

TEST_F(ServiceUnderSystemd, AFailingAgentExitsNonZeroSoSystemdRestartsIt) {
  // run_process returns only after the child has exited, so both messages are already queued on
  // the socket when they are read below.
  auto run = run_process(testing::built_program("vestrana-service-host"), {path_to_text(data_), "fail"}, env());
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err, "error: fake agent failure\n");
  EXPECT_EQ(socket_->next(60s), "READY=1\nSTATUS=Running");
  EXPECT_EQ(socket_->next(60s), "STOPPING=1\nSTATUS=Stopped");
}

TEST_F(ServiceUnderSystemd, TheProgramsServiceRunReportsItsAgentsFailure) {
  // On an empty data folder the agent fails at once (it is not enrolled).
  auto run = run_process(testing::built_program("vestrana-instrument"),
                         {"service-run", "--data-dir", path_to_text(data_)}, env());
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_TRUE(run->err.starts_with("error: ")) << run->err;
  EXPECT_EQ(socket_->next(60s), "READY=1\nSTATUS=Running");
  EXPECT_EQ(socket_->next(60s), "STOPPING=1\nSTATUS=Stopped");
  // Logged in the data folder's daily log.
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "logs")) {
    logged += testing::read_bytes(entry.path());
  }
  // substr(7, size - 8) drops the 7 characters of "error: " and the trailing newline. For "error:
  // not enrolled\n" the log must hold "ERROR agent: not enrolled".
  EXPECT_NE(logged.find("ERROR agent: " + run->err.substr(7, run->err.size() - 8)), std::string::npos) << logged;
}

}  // namespace
}  // namespace vi::platform
