// vestrana-service-host: the service process of `service-run`, but with a
// stand-in for the agent, for tests that run a service for real (under
// systemd's notification protocol, or under the Service Control Manager).
//
//   vestrana-service-host DATA_DIR wait   the agent writes DATA_DIR/agent-started,
//                                         runs until the shutdown signal, then writes
//                                         DATA_DIR/stopped-in-order and ends well
//   vestrana-service-host DATA_DIR fail   the agent fails at once ("fake agent failure")
//
// Exit code and standard error as `service-run`: 1 and "error: ..." when
// the service could not run or (on Linux) the agent failed.
#include <filesystem>
#include <string>
#include <vector>

#include "agent/stop_flag.h"
#include "logging/log.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/service_manager.h"
#include "service/service_runtime.h"
#include "settings/data_dir.h"

namespace {

vi::Result<void> waiting_agent(std::filesystem::path data_dir, vi::FlagReceiver shutdown, vi::AgentTimings) {
  VI_TRY(vi::platform::write_atomic(data_dir / "agent-started", ""));
  while (!shutdown.value()) {
    if (shutdown.wait_changed_for(std::chrono::hours(1)) == vi::FlagReceiver::Wait::SenderGone) break;
  }
  return vi::platform::write_atomic(data_dir / "stopped-in-order", "");
}

vi::Result<void> failing_agent(std::filesystem::path, vi::FlagReceiver, vi::AgentTimings) {
  return vi::fail("fake agent failure");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<vi::platform::NativeString> args = vi::platform::native_args(argc, argv);
  if (args.size() != 2) {
    vi::platform::write_stderr("usage: vestrana-service-host DATA_DIR wait|fail\n");
    return 2;
  }
  const std::filesystem::path data_dir(args[0]);
  const bool wait = std::filesystem::path(args[1]) == "wait";
  vi::log::init_logging(vi::logs_path(data_dir), false);
  auto services = vi::platform::system_service_manager();
  vi::Result<void> ran = vi::start_service_dispatcher(
      data_dir, *services, wait ? vi::AgentEntry(waiting_agent) : vi::AgentEntry(failing_agent));
  if (!ran) {
    vi::platform::write_stderr("error: " + ran.error().chain() + "\n");
    return 1;
  }
  return 0;
}
