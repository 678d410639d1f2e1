// The console run: the agent in the foreground until Ctrl+C.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/shared.h"
#include "agent/stop_flag.h"
#include "base/error.h"
#include "platform/console_stop.h"

namespace vi {

// The parts of a console run; tests replace them.
struct ConsoleRunParts {
  // Listens for Ctrl+C (platform::listen_console_stop).
  std::function<Result<std::unique_ptr<platform::ConsoleStop>>(std::function<void()> on_stop,
                                                               std::function<void()> before_end)>
      listen = platform::listen_console_stop;
  // Sets up logging to the console and, for a data folder that the agent
  // takes, to its log folder (main/agent_logging.h).
  std::function<void(const std::filesystem::path& data_dir)> start_logging;
  // Runs the agent until the shutdown signal or an error (run_agent).
  std::function<Result<void>(std::filesystem::path data_dir, FlagReceiver shutdown, AgentTimings timings)> agent;
};

// What the log says when a second Ctrl+C ends the process at once: an
// upload under way is not finished (the line before named its file), and
// its file is sent again at the next start.
inline constexpr std::string_view kStoppedAtOnce =
    "stopped at once by a second Ctrl+C: an upload under way was not finished, and its file stays queued for the next "
    "start";

// Listens for Ctrl+C first, before anything else starts a thread: when that
// fails the command fails ("cannot listen for Ctrl+C: {cause}") and the
// agent never starts, since nothing could stop it in order. Then sets up
// logging and runs the agent with the product's timings on the calling
// thread; the first Ctrl+C sends true on its shutdown signal, and from then
// on a second one ends the process at once, kStoppedAtOnce logged first.
// Returns the agent's result unchanged, after the listener is gone.
Result<void> cmd_run(std::filesystem::path data_dir, const ConsoleRunParts& parts);

}  // namespace vi
