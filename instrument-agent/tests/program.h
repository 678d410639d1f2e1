// Running the real programs of this build as a user runs them: the agent's
// executable and the standalone fake server, both beside the test binary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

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

  // "http://127.0.0.1:PORT", or "" when the server did not come up.
  const std::string& url() const { return url_; }
  // Asks it to stop and waits for its exit code.
  int stop();

 private:
  std::filesystem::path folder_;
  std::optional<platform::ChildProcess> child_;
  std::string url_;
};

}  // namespace vi::e2e
