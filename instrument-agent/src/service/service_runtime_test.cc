/*
 * Drives start_service_dispatcher against a fake service manager on a thread of its own, with
 * agents that wait for the shutdown signal, fail, throw or end at once. Each test checks the
 * status reports the fake received, written out as text, the manager's calls in order, the error
 * lines caught through the log observer, and the dispatcher's result. The control handler is also
 * tested alone with a bare flag pair.
 */
#include "service/service_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "logging/log.h"
#include "platform/os_words.h"
#include "testing/eventually.h"
#include "testing/fake_service_manager.h"

namespace vi {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
namespace control = platform::service_control;

// The error log lines of the service, as they are logged.
class ErrorLog {
 public:
  // Installs a process-wide observer that keeps only Error lines as "target message". The lock is
  // there because the service logs from the dispatcher's thread while the test reads lines().
  ErrorLog() {
    log::set_observer(
        [this](log::Level level, std::string_view target, std::string_view message, std::initializer_list<log::Field>) {
          if (level != log::Level::Error) return;
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(target) + " " + std::string(message));
        });
  }
  // Clears the observer so the logger never calls into this object after it is destroyed.
  ~ErrorLog() { log::set_observer(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An agent that runs until the shutdown signal and tells what it was given.
struct WaitingAgent {
  // These are atomic because the agent sets them on the dispatcher's thread while the test polls
  // them.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::filesystem::path data_dir;
  AgentTimings timings;
  std::promise<void> may_wait;  // the agent looks at the signal only after this
  // When true, the agent sets started and then blocks on may_wait before its first look at the
  // signal, so a test can send Stop in between.
  bool hold_first = false;

  AgentEntry entry() {
    return [this](std::filesystem::path dir, FlagReceiver shutdown, AgentTimings t) -> Result<void> {
      data_dir = std::move(dir);
      timings = t;
      started = true;
      if (hold_first) may_wait.get_future().wait();
      // The value is checked before any wait, so a true stored earlier ends the loop at once. The
      // hour only bounds each wait, and a gone sender also ends the loop.
      while (!shutdown.value()) {
        if (shutdown.wait_changed_for(1h) == FlagReceiver::Wait::SenderGone) break;
      }
      stopped = true;
      return {};
    };
  }
};

// Fails at once with a context over a cause, so the logged chain reads "open the queue:
// queue.sqlite".
AgentEntry failing_agent() {
  return [](std::filesystem::path, FlagReceiver, AgentTimings) -> Result<void> {
    return fail(Error("queue.sqlite").context("open the queue"));
  };
}

// The dispatcher run on a thread of its own, as the process's main thread runs it.
class Dispatching {
 public:
  // The agent and the data folder are copied into the task, but the manager is captured by
  // reference and must outlive this object. A future from std::async blocks in its destructor
  // until the dispatcher returns.
  Dispatching(testing::FakeServiceManager& manager, AgentEntry agent, std::filesystem::path data_dir = "/data")
      : result_(std::async(std::launch::async, [&manager, agent = std::move(agent), data_dir] {
          return start_service_dispatcher(data_dir, manager, agent);
        })) {}
  Result<void> result() { return result_.get(); }
  bool ended() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  std::future<Result<void>> result_;
};

std::string report_text(const platform::ServiceStatusReport& r) {
  return std::to_string(r.service_type) + " " + std::to_string(r.current_state) + " " +
         std::to_string(r.controls_accepted) + " " + std::to_string(r.win32_exit_code) + " " +
         std::to_string(r.service_specific_exit_code) + " " + std::to_string(r.check_point) + " " +
         std::to_string(r.wait_hint_ms);
}

std::vector<std::string> reports(const testing::FakeServiceManager& manager) {
  std::vector<std::string> out;
  for (const auto& r : manager.reports()) out.push_back(report_text(r));
  return out;
}

// The fields follow report_text's order: type, state, accepted controls, exit code,
// service-specific code, check point, wait hint. Running is 4 and accepts 5 (Stop 1 | Shutdown 4).
// Stopped is 1, with exit code 1 only after a failure.
const char* const kRunning = "16 4 5 0 0 0 30000";
const char* const kStoppedWell = "16 1 0 0 0 0 30000";
const char* const kStoppedFailed = "16 1 0 1 0 0 30000";

TEST(ServiceRuntime, StopEndsTheAgentAndTheServiceReportsStopped) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  WaitingAgent agent;
  Dispatching dispatching(manager, agent.entry(), "D:\\lab data");
  // Running is reported before the agent starts, so once started is seen the report is there to
  // check.
  ASSERT_TRUE(testing::eventually([&] { return agent.started.load(); }));
  EXPECT_EQ(reports(manager), Calls{kRunning});

  // Interrogate and unknown controls change nothing.
  EXPECT_EQ(manager.control(control::interrogate), 0u);
  // Any code other than Stop, Shutdown and Interrogate answers 120 and leaves the agent running.
  EXPECT_EQ(manager.control(128), 120u);
  EXPECT_EQ(manager.control(2), 120u);  // pause, not accepted
  EXPECT_FALSE(agent.stopped);

  EXPECT_EQ(manager.control(control::stop), 0u);
  auto done = dispatching.result();
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(agent.stopped);
  EXPECT_EQ(reports(manager), (Calls{kRunning, kStoppedWell}));
  // The order is checked as well: the dispatcher runs first, registration comes before any report,
  // and Running comes before Stopped.
  EXPECT_EQ(manager.calls(),
            (Calls{"dispatcher vestrana-instrument", "register vestrana-instrument", "report 4 0", "report 1 0"}));
  EXPECT_EQ(agent.data_dir, "D:\\lab data");
  // A default AgentTimings is what service_main passes to the agent.
  const AgentTimings product;
  EXPECT_EQ(agent.timings.retry_base, 5s);
  EXPECT_EQ(agent.timings.hold_disabled, 3600s);
  EXPECT_EQ(agent.timings.change_debounce, product.change_debounce);
  EXPECT_EQ(log.lines(), Calls{});
}

TEST(ServiceRuntime, ShutdownStopsLikeStop) {
  testing::FakeServiceManager manager;
  WaitingAgent agent;
  Dispatching dispatching(manager, agent.entry());
  ASSERT_TRUE(testing::eventually([&] { return agent.started.load(); }));
  EXPECT_EQ(manager.control(control::shutdown), 0u);
  ASSERT_TRUE(dispatching.result());
  EXPECT_EQ(reports(manager), (Calls{kRunning, kStoppedWell}));
}

TEST(ServiceRuntime, AStopWhileTheAgentStartsIsSeenAtItsFirstLook) {
  testing::FakeServiceManager manager;
  WaitingAgent agent;
  agent.hold_first = true;
  Dispatching dispatching(manager, agent.entry());
  ASSERT_TRUE(testing::eventually([&] { return agent.started.load(); }));
  // This Stop comes after the agent started but before its first look, so the stored true ends its
  // loop without a wait.
  EXPECT_EQ(manager.control(control::stop), 0u);
  // Later Stop and Shutdown controls are answered the same and change nothing.
  EXPECT_EQ(manager.control(control::stop), 0u);
  EXPECT_EQ(manager.control(control::shutdown), 0u);
  agent.may_wait.set_value();
  ASSERT_TRUE(dispatching.result());
  EXPECT_TRUE(agent.stopped);
  EXPECT_EQ(reports(manager), (Calls{kRunning, kStoppedWell}));
}

TEST(ServiceRuntime, AFailedAgentIsLoggedAndReportedWithExitCode1) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  Dispatching dispatching(manager, failing_agent());
  // The Service Control Manager has the exit code; the process itself ends well.
  ASSERT_TRUE(dispatching.result());
  EXPECT_EQ(reports(manager), (Calls{kRunning, kStoppedFailed}));
  EXPECT_EQ(log.lines(), Calls{"instrument_agent::service::platform agent: open the queue: queue.sqlite"});
}

TEST(ServiceRuntime, AnAgentThatThrowsStillEndsInAStoppedReport) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  // run_guarded turns the exception into an error with the "unexpected failure" context, so it is
  // logged and reported like any agent failure.
  Dispatching dispatching(manager, [](std::filesystem::path, FlagReceiver, AgentTimings) -> Result<void> {
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(dispatching.result());
  EXPECT_EQ(reports(manager), (Calls{kRunning, kStoppedFailed}));
  EXPECT_EQ(log.lines(), Calls{"instrument_agent::service::platform agent: unexpected failure: boom"});
}

TEST(ServiceRuntime, AStopAfterTheAgentEndedIsAnsweredAndChangesNothing) {
  testing::FakeServiceManager manager;
  std::optional<std::uint32_t> late_answer;
  // Sends Stop from inside the Stopped report, after the agent has returned and dropped its
  // receiver. The handler must still answer 0.
  manager.on_report = [&](const platform::ServiceStatusReport& r) {
    if (r.current_state == 1) late_answer = manager.control(control::stop);
  };
  Dispatching dispatching(manager, [](std::filesystem::path, FlagReceiver, AgentTimings) -> Result<void> {
    return {};  // ends at once, releasing its receiver
  });
  ASSERT_TRUE(dispatching.result());
  EXPECT_EQ(late_answer, 0u);
  EXPECT_EQ(reports(manager), (Calls{kRunning, kStoppedWell}));
}

TEST(ServiceRuntime, FailedRegistrationReportsNothing) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  // A failed registration ends service_main before any report, so the agent never starts.
  manager.failures["register"] = Error::os(1063, "The service process could not connect to the service controller.")
                                     .context("IO error in winapi call");
  WaitingAgent agent;
  Dispatching dispatching(manager, agent.entry());
  ASSERT_TRUE(dispatching.result());
  EXPECT_FALSE(agent.started);
  EXPECT_EQ(manager.reports().size(), 0u);
  EXPECT_EQ(log.lines(), Calls{"instrument_agent::service::platform service failed: IO error in winapi call: The "
                               "service process could not connect to the service controller. (os error 1063)"});
}

TEST(ServiceRuntime, AFailedRunningReportStillEndsInStoppedWithExitCode1) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  manager.failures["report 4"] = Error("IO error in winapi call");
  WaitingAgent agent;
  Dispatching dispatching(manager, agent.entry());
  ASSERT_TRUE(dispatching.result());
  EXPECT_FALSE(agent.started) << "the agent does not run in a service the manager does not see running";
  // The calls still list the Running report that was tried. reports() holds only the Stopped one
  // that got through, with exit code 1.
  EXPECT_EQ(manager.calls(),
            (Calls{"dispatcher vestrana-instrument", "register vestrana-instrument", "report 4 0", "report 1 1"}));
  EXPECT_EQ(reports(manager), Calls{kStoppedFailed});
  EXPECT_EQ(log.lines(), Calls{"instrument_agent::service::platform service failed: IO error in winapi call"});
}

TEST(ServiceRuntime, AFailedStoppedReportIsLogged) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  // The agent's error and the failed Stopped report are both logged, in that order. service_main
  // keeps the agent's error as its result.
  manager.failures["report 1"] = Error("IO error in winapi call");
  Dispatching dispatching(manager, failing_agent());
  ASSERT_TRUE(dispatching.result());
  EXPECT_EQ(log.lines(), (Calls{"instrument_agent::service::platform agent: open the queue: queue.sqlite",
                                "instrument_agent::service::platform service failed: IO error in winapi call"}));
}

TEST(ServiceRuntime, OutsideTheServiceManagerTheCommandFailsAtOnce) {
  ErrorLog log;
  testing::FakeServiceManager manager;
  // The NotStartedByManager payload chooses the not-started text. The call runs on the test
  // thread, since service main never runs.
  manager.failures["dispatcher"] = Error::with_payload("IO error in winapi call", platform::NotStartedByManager());
  WaitingAgent agent;
  auto r = start_service_dispatcher("/data", manager, agent.entry());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), platform::not_started_by_manager_text(platform::host_words(), "IO error in winapi call"));
  EXPECT_FALSE(agent.started);
  EXPECT_EQ(log.lines(), Calls{});

  // Any other failure of the dispatcher is passed on as it is.
  manager.failures["dispatcher"] = Error("the service stopped with exit code 1");
  auto other = start_service_dispatcher("/data", manager, agent.entry());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain(), "the service stopped with exit code 1");
}

TEST(ServiceControlHandler, AnswersAndSignals) {
  auto [sender, receiver] = make_flag(false);
  EXPECT_EQ(service_control_handler(control::interrogate, sender), 0u);
  // Interrogate and unknown codes send nothing, so the receiver sees no change.
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(service_control_handler(255, sender), 120u);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(service_control_handler(control::stop, sender), 0u);
  EXPECT_TRUE(receiver.value());

  // Without a receiver the signal stores nothing, and the answer is the same.
  auto [lone_sender, lone_receiver] = make_flag(false);
  { FlagReceiver gone = std::move(lone_receiver); }
  EXPECT_EQ(service_control_handler(control::shutdown, lone_sender), 0u);
  EXPECT_EQ(lone_sender.receiver_count(), 0u);
}

}  // namespace
}  // namespace vi
