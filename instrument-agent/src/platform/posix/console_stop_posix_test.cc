// SIGINT and SIGTERM as they reach a console run: sent from outside to a
// child process (this test program), which listens as the program does.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/console_stop.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kControlVar = "VI_STOP_CONTROL";
constexpr const char* kModeVar = "VI_STOP_MODE";
constexpr auto kBound = 120s;

bool file_appears(const fs::path& path) {
  return testing::eventually([&] { return fs::exists(path); }, kBound);
}

// The content of a file that another process writes, once it has some.
std::string content_when_written(const fs::path& path) {
  std::string text;
  testing::eventually([&] { return !(text = testing::read_bytes_if_present(path).value_or("")).empty(); }, kBound);
  return text;
}

// The child: listens, starts a thread afterwards (as the agent starts its
// tasks), tells its pid, and reports each stop request in a file. In the mode
// "drop" it drops the listener at once instead. It never ends well: the
// parent expects it to be ended by a signal.
VI_HELPER_PROCESS(ConsoleStopChild) {
  const auto control = env_text(kControlVar);
  const auto mode = env_text(kModeVar);
  ASSERT_TRUE(control && mode);
  const fs::path dir = path_from_text(*control);
  // As a script's background job starts: SIGINT and SIGTERM ignored.
  if (*mode == "ignored") {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  std::atomic<int> calls{0};
  auto stop = listen_console_stop([&] { ++calls; }, [&] { testing::write_bytes(dir / "ending", std::to_string(calls)); });
  ASSERT_TRUE(stop) << stop.error().chain();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  if (*mode == "drop") stop->reset();
  testing::write_bytes(dir / "ready", std::to_string(getpid()));
  if (*mode != "drop") {
    EXPECT_TRUE(testing::eventually([&] { return calls > 0; }, kBound));
    testing::write_bytes(dir / "stopped", std::to_string(calls.load()));
  }
  // Only a signal ends the wait in time.
  EXPECT_FALSE(file_appears(dir / "never"));
  done = true;
  worker.join();
}

struct Child {
  testing::TempDir dir{"vi-console-stop"};
  std::optional<ChildProcess> process;
  pid_t pid = 0;

  explicit Child(const std::string& mode) {
    auto child =
        testing::spawn_helper_process("ConsoleStopChild", {{kControlVar, path_to_text(dir.path())}, {kModeVar, mode}});
    if (!child) {
      ADD_FAILURE() << "start the child: " << child.error().chain();
      return;
    }
    process.emplace(std::move(*child));
    const std::string ready = content_when_written(dir / "ready");
    if (!ready.empty()) pid = std::stoi(ready);
  }
  ~Child() {
    if (process) {
      ignore_error(process->kill(), "clean-up: it may have ended already");
      ignore_error(process->wait(), "clean-up: reaped only");
    }
  }
  // The child's exit code once it ended, -1 when it did not end in time.
  int ended() {
    auto code = process->wait_for(kBound);
    if (!code || !*code) return -1;
    process.reset();
    return **code;
  }
};

TEST(ConsoleStopSignals, TheFirstSignalIsARequestAndTheSecondEndsTheProcess) {
  struct Case {
    const char* mode;
    int first;
    int second;
  } cases[] = {{"listen", SIGINT, SIGINT}, {"listen", SIGTERM, SIGTERM}, {"listen", SIGTERM, SIGINT},
               {"ignored", SIGINT, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + std::to_string(c.first) + " then " + std::to_string(c.second));
    Child child(c.mode);
    ASSERT_GT(child.pid, 0) << "the child did not start";
    ASSERT_EQ(::kill(child.pid, c.first), 0);
    EXPECT_EQ(content_when_written(child.dir / "stopped"), "1");
    ASSERT_EQ(::kill(child.pid, c.second), 0);
    EXPECT_EQ(child.ended(), 128 + c.second);
    // Said before the end, after the first request was taken.
    EXPECT_EQ(testing::read_bytes_if_present(child.dir / "ending"), "1");
  }
}

TEST(ConsoleStopSignals, ADroppedListenerLeavesTheDefaultHandling) {
  Child child("drop");
  ASSERT_GT(child.pid, 0) << "the child did not start";
  ASSERT_EQ(::kill(child.pid, SIGINT), 0);
  EXPECT_EQ(child.ended(), 128 + SIGINT);
  EXPECT_FALSE(fs::exists(child.dir / "ending"));
}

}  // namespace
}  // namespace vi::platform
