// The handlers of `service-run` and of the `service` commands: installing,
// removing, starting, stopping and querying the background service, and the
// service process itself.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "main/command_line.h"
#include "main/output.h"
#include "platform/service_manager.h"
#include "service/service_runtime.h"

namespace vi {

// The agent that `service-run` runs.
AgentEntry service_agent();

// Runs the service in this process until it stops: logging into the data
// folder's "logs" (no console; main/agent_logging.h: none in a data folder
// that the agent does not take), then the manager's dispatcher. Fails at
// once when the service manager did not start this process.
Result<void> cmd_service_run(const std::filesystem::path& data_dir, platform::ServiceManager& services);

// Installs the service for the data folder and starts it unless --no-start:
// the password from --password-env ("environment variable {} is not set"),
// the data folder made absolute (the service starts in another working
// folder), then the one install sequence (service/service_install.h
// install_service: every refusal before anything is written, then the
// account prepared, the data folder made, config.json saved with --server,
// the service registered and the data folder handed over, a pending
// enrolment saved with --enroll, all through the folder held since the
// check); the service started. Prints "Service installed." or "Service
// installed and started.", then, when no folder is watched yet, the hint to
// add one. An error ends it at once; nothing done before is undone.
Result<void> cmd_service_install(const Install& args, const std::filesystem::path& data_dir, Output& out,
                                 platform::ServiceManager& services);

// Removes the service (stopping it first when it runs) and says that the
// data folder, shown as given, was kept.
Result<void> cmd_service_uninstall(const std::filesystem::path& data_dir, Output& out,
                                   platform::ServiceManager& services);

// Start and stop print nothing; status prints the state's name.
Result<void> cmd_service_start(platform::ServiceManager& services);
Result<void> cmd_service_stop(platform::ServiceManager& services);
Result<void> cmd_service_status(Output& out, platform::ServiceManager& services);

}  // namespace vi
