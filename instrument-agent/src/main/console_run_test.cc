/*
 * Tests cmd_run with fake ConsoleRunParts whose every step is appended to notes, so each test can
 * check the order of listen, logging, agent and listener teardown. The fake listen keeps the
 * on_stop and before_end callbacks so a test can press Ctrl+C once or twice, and the fake agent
 * checks the data folder and product timings before handing over to the test's own agent. The
 * cases cover a normal stop, the warning on a second Ctrl+C, a Ctrl+C during listen, a failing
 * listen and a failing agent.
 */
#include "main/console_run.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/upload_env.h"

namespace vi {
namespace {

using namespace std::chrono_literals;

// A console whose Ctrl+C the test presses, recording what happens in order.
class ConsoleRun : public ::testing::Test {
 protected:
  // Its destructor notes "listener dropped", which shows where cmd_run's listener->reset() falls
  // relative to the agent.
  struct Listener final : platform::ConsoleStop {
    explicit Listener(ConsoleRun& run) : run_(run) {}
    ~Listener() override { run_.note("listener dropped"); }
    ConsoleRun& run_;
  };

  ConsoleRunParts parts() {
    ConsoleRunParts p;
    p.listen = [this](std::function<void()> on_stop,
                      std::function<void()> before_end) -> Result<std::unique_ptr<platform::ConsoleStop>> {
      note("listen");
      // Fails before the callbacks are stored, so ctrl_c stays empty and any agent that ran would
      // have nothing to press.
      if (!listen_error.empty()) return fail(listen_error);
      ctrl_c = std::move(on_stop);
      second_ctrl_c = std::move(before_end);
      // Calls on_stop from inside listen, before cmd_run has even received the listener, to
      // simulate a Ctrl+C that arrives before the agent starts.
      if (ctrl_c_at_once) ctrl_c();
      return std::unique_ptr<platform::ConsoleStop>(std::make_unique<Listener>(*this));
    };
    // Only the last component is noted, so data_ shows up as "logging data".
    p.start_logging = [this](const std::filesystem::path& dir) { note("logging " + dir.filename().string()); };
    p.agent = [this](std::filesystem::path data, FlagReceiver shutdown, AgentTimings timings) -> Result<void> {
      note("agent");
      EXPECT_EQ(data, data_);
      EXPECT_EQ(timings.retry_base, 5s);
      EXPECT_EQ(timings.retry_max, 900s);
      EXPECT_EQ(timings.hold_disabled, 3600s);
      EXPECT_EQ(timings.hold_paused, 300s);
      EXPECT_EQ(timings.change_debounce, 2s);
      return agent(shutdown);
    };
    return p;
  }
  // Takes mu_ so that notes written from a thread other than the test's do not race with the
  // test's.
  void note(std::string what) {
    std::lock_guard lock(mu_);
    notes.push_back(std::move(what));
  }

  testing::TempDir dir_{"vi-console-run"};
  std::filesystem::path data_ = dir_ / "data";
  std::mutex mu_;
  std::vector<std::string> notes;
  std::string listen_error;
  bool ctrl_c_at_once = false;
  std::function<void()> ctrl_c;
  std::function<void()> second_ctrl_c;  // what is done before the process ends
  std::function<Result<void>(FlagReceiver&)> agent;
};

TEST_F(ConsoleRun, CtrlCStopsTheAgentWhichRunsOnlyWhileSomebodyListens) {
  agent = [&](FlagReceiver& shutdown) -> Result<void> {
    EXPECT_FALSE(shutdown.value());
    // Ctrl+C comes on a thread of the console's.
    std::thread console([&] { ctrl_c(); });
    // The 120 s bound turns a send that never arrives into a failure instead of a hung test.
    EXPECT_EQ(shutdown.wait_changed_for(120s), FlagReceiver::Wait::Changed);
    console.join();
    EXPECT_TRUE(shutdown.value());
    return {};
  };
  auto r = cmd_run(data_, parts());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(notes, (std::vector<std::string>{"listen", "logging data", "agent", "listener dropped"}));
}

// A second Ctrl+C ends the process at once; the log says so first, or its
// last line would promise an upload that never finishes.
TEST_F(ConsoleRun, ASecondCtrlCIsLoggedBeforeTheProcessEnds) {
  testing::LogCapture logs;
  agent = [&](FlagReceiver& shutdown) -> Result<void> {
    ctrl_c();
    EXPECT_TRUE(shutdown.value());
    // The first Ctrl+C logs nothing; only before_end, the second one, writes the warning.
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(second_ctrl_c);
    if (second_ctrl_c) second_ctrl_c();
    return {};
  };
  ASSERT_TRUE(cmd_run(data_, parts()));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "stopped at once by a second Ctrl+C: an upload under way was not finished, and its file stays queued for "
            "the next start");
}

TEST_F(ConsoleRun, CtrlCBeforeTheAgentStartsIsSeenAtItsFirstLook) {
  ctrl_c_at_once = true;
  agent = [&](FlagReceiver& shutdown) -> Result<void> {
    EXPECT_TRUE(shutdown.value());
    return {};
  };
  ASSERT_TRUE(cmd_run(data_, parts()));
}

TEST_F(ConsoleRun, NoListenerMeansNoAgent) {
  listen_error = "the console said no (os error 6)";
  agent = [&](FlagReceiver&) -> Result<void> {
    ADD_FAILURE() << "the agent started";
    return {};
  };
  auto r = cmd_run(data_, parts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "cannot listen for Ctrl+C: the console said no (os error 6)");
  // Only "listen" is noted: neither logging nor the agent ran after the failure.
  EXPECT_EQ(notes, std::vector<std::string>{"listen"});
}

TEST_F(ConsoleRun, TheAgentsErrorIsTheCommandsOnceTheListenerIsGone) {
  agent = [&](FlagReceiver&) -> Result<void> { return fail(Error("no token").context("read token.bin")); };
  auto r = cmd_run(data_, parts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "read token.bin: no token");
  // Checks that the error comes back only after the listener was destroyed.
  EXPECT_EQ(notes.back(), "listener dropped");
}

}  // namespace
}  // namespace vi
