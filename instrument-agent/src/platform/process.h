// Starting another program and waiting for it: tests that need a second
// process (two processes on one database file, the program itself run as a
// user runs it), and system tools whose output a command reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vi::platform {

// The path of the running program's executable.
Result<std::filesystem::path> current_executable();

// How a program that ran to its end ended and what it wrote.
struct ProcessOutput {
  int exit_code = 0;  // as ChildProcess::wait gives it
  std::string out;    // standard output, the bytes as written
  std::string err;    // standard error
};

// A started child process. Waits for the child when dropped without wait(),
// so no child is left behind unreaped.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // Blocks until the child ends; its exit code (on Linux, 128 + the signal
  // number when a signal ended it). Call at most once.
  Result<int> wait();

  // Waits at most `timeout` for the child to end: its exit code as wait()
  // gives it, or none while it still runs (it can be waited for again).
  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout);

  // Sends the child a Ctrl+C as a user in its terminal would (SIGINT on
  // Linux). Windows delivers a Ctrl+C to every process of a console, not to
  // one child: an error there.
  Result<void> interrupt();

  // Ends the child at once, without letting it clean up (SIGKILL on Linux,
  // TerminateProcess on Windows); wait() still collects it.
  Result<void> kill();

  // Asks the child to stop, as a service manager asks a service: SIGTERM on
  // Linux. Windows has no such request for a process: an error there.
  Result<void> request_stop();

  // Stops the child from running until resume() (SIGSTOP and SIGCONT on
  // Linux), as a test's way to keep it from reading what the system queues
  // for it meanwhile. An error on Windows.
  Result<void> pause();
  Result<void> resume();

 private:
  friend Result<ChildProcess> spawn_process(const std::filesystem::path&, const std::vector<std::string>&,
                                            const std::vector<std::pair<std::string, std::string>>&);
  friend Result<ChildProcess> spawn_process(const std::filesystem::path&, const std::vector<std::string>&,
                                            const std::vector<std::pair<std::string, std::string>>&,
                                            const std::filesystem::path&);
  friend Result<ProcessOutput> run_process(const std::filesystem::path&, const std::vector<std::string>&,
                                           const std::vector<std::pair<std::string, std::string>>&);
  explicit ChildProcess(std::intptr_t native) : native_(native) {}
  std::intptr_t native_;  // process id on Linux, process handle on Windows; 0 when none
};

// Starts `program` with `args` (UTF-8, on Windows WTF-8 so that an argument
// may hold an unpaired surrogate; the program path is passed as the first
// argument itself) and the caller's environment with `env` added or replaced.
// Standard input, output and error are the caller's, and they are all the
// child inherits: no other file, pipe or socket of this process, whoever
// opened it and however (Linux: every other descriptor is closed in the child;
// Windows: only the handles named are inherited). On Linux the child
// starts with no signal blocked and every signal's default action, whatever
// this process blocked or ignored (a console run blocks SIGINT and SIGTERM).
Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env);

// Starts `program` as above, but with standard input empty and standard
// output and error both written to the file `output` (created, or emptied
// when it exists), for a long-running child whose output a test reads later.
Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::filesystem::path& output);

// Runs `program` as spawn_process does, but with standard input empty and
// standard output and error captured, and waits for its end. A failure to
// start it is the operating system's error.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace vi::platform
