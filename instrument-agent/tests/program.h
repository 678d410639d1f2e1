// Running the real programs of this build as a user runs them: the agent's
// executable and the standalone fake server, both beside the test binary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "store/queue_store.h"

namespace vi::e2e {

// A program of the build, by its name without ".exe".
std::filesystem::path built_program(const std::string& name);

// Runs vestrana-instrument with `args` to its end. The environment is this
// process's with VESTRANA_INSTRUMENT_DIR and VESTRANA_BACKEND_URL emptied
// (which counts as unset) and then `env` applied.
platform::ProcessOutput run_agent_program(const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env = {});

// The standalone fake server, started on a free port and stopped (or killed)
// when dropped.
class FakeServerProcess {
 public:
  explicit FakeServerProcess(const std::vector<std::string>& extra_args = {});
  ~FakeServerProcess();
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  // "http://127.0.0.1:PORT", or "" when the server did not come up (which
  // fails the test that started it).
  const std::string& url() const { return url_; }
  // Asks it to stop and waits for its exit code.
  int stop();

  // An admin or API route's JSON answer; one that cannot be had (no answer,
  // another status than 200, no JSON) fails the test and gives null. And a
  // POST to an admin route (true when answered 200).
  json::Value get(const std::string& path) const;
  bool post(const std::string& path) const;
  // The files that the server holds (the records of "/fake/files"), as get()
  // reads them.
  std::vector<json::Value> files() const;

 private:
  std::filesystem::path folder_;
  std::optional<platform::ChildProcess> child_;
  std::string url_;
};

// The variable through which a test keeps the token's protection key (on
// Linux a key file in the account's home) in a folder of its own.
inline constexpr const char* kTestKeyFileVar = "VESTRANA_INSTRUMENT_TEST_KEY_FILE";

// Sets up a data folder as a lab would, with the programs: enrols it at
// `server` with `code`, lets files settle after one second, watches
// `folder`. The first failure's text, or "" on success.
std::string enrol_and_watch(const std::filesystem::path& data_dir, const std::string& server, const std::string& code,
                            const std::filesystem::path& folder,
                            const std::vector<std::pair<std::string, std::string>>& env);

// Every row of the queue in `data_dir`, newest first. A queue that cannot be
// opened or read fails the test (and gives none).
std::vector<QueueItem> queue_rows(const std::filesystem::path& data_dir);

// vestrana-instrument started in the background (such as `run`), with the
// environment of run_agent_program and its standard output and error written
// to a file. Killed when dropped while it still runs.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
               std::filesystem::path output);
  // The same started through `launcher` (none: directly), a command whose
  // own last step runs the command line that follows its arguments (as
  // `unshare ... sh -c '...; exec "$@"' sh ARGS...` does): it is given the
  // program's path and `args` after its own.
  AgentProcess(const std::vector<std::string>& launcher, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env, std::filesystem::path output);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return child_.has_value(); }
  // What it wrote so far.
  std::string output() const;
  // Asks it to stop as a service manager does (Linux: SIGTERM), then its
  // exit code; -1 when it could not be sent or the program did not end
  // within a generous bound.
  int request_stop_and_wait();
  // Waits for its own end: its exit code, -1 as above.
  int wait_for_exit();
  // Ctrl+C (Linux: SIGINT), then its exit code; -1 when it could not be sent
  // or the program did not end within a generous bound.
  int interrupt_and_wait();
  // Ends it at once (SIGKILL, TerminateProcess) and collects it.
  void kill();
  // Stops it from running until resume() (Linux only); true when done.
  bool pause();
  bool resume();
  // True while it runs; once it ended by itself, false and its exit code
  // is in ended_with().
  bool running();
  std::optional<int> ended_with() const { return ended_with_; }

 private:
  std::optional<platform::ChildProcess> child_;
  std::filesystem::path output_;
  std::optional<int> ended_with_;
};

}  // namespace vi::e2e
