// The agent's life as a service: the process that the service manager starts
// with `service-run` hands its main thread to the manager's dispatcher, whose
// service main reports the service running, runs the agent until a Stop or
// Shutdown control (SIGTERM under systemd) and reports it stopped, with an
// exit code that tells the manager whether the agent failed, so that a
// failed agent is started again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/shared.h"
#include "agent/stop_flag.h"
#include "base/error.h"
#include "platform/service_manager.h"

namespace vi {

// The agent that the service runs: given the data folder, the receiving side
// of the shutdown signal and the timings, it runs until the signal asks it to
// stop (or its sender is gone) and returns success, or returns the error that
// ended it.
using AgentEntry =
    std::function<Result<void>(std::filesystem::path data_dir, FlagReceiver shutdown, AgentTimings timings)>;

// The reports that the service makes, and no others: Running (accepting Stop
// and Shutdown) and Stopped (exit code 1 when `failed`).
platform::ServiceStatusReport running_report();
platform::ServiceStatusReport stopped_report(bool failed);

// The control handler: Stop and Shutdown send true on `shutdown` (nothing
// when the agent has released its receiver) and answer 0, Interrogate does
// nothing and answers 0, every other control answers 120. Reports nothing and
// never waits for the agent.
std::uint32_t service_control_handler(std::uint32_t control, FlagSender& shutdown);

// The service's entry, on the dispatcher's thread: registers the control
// handler, reports Running, runs `agent` with the data folder and the product
// timings, and reports Stopped. An agent error is logged ("agent: {}" with its
// causes) and reported with exit code 1; a failed registration is logged
// ("service failed: {}") and ends it without a report (there is nothing to
// report to); a failed report after the registration is logged the same way
// and the service still reports Stopped, with exit code 1, so the dispatcher
// returns and the manager restarts it. Returns the error that made the exit
// code 1 (the agent's, or the failed setup or report), if any.
std::optional<Error> service_main(platform::ServiceManager& manager, const std::filesystem::path& data_dir,
                                  const AgentEntry& agent);

// Runs the service in this process: the manager's dispatcher with
// service_main for the data folder, until the service has stopped. Errors:
// "not started by the Service Control Manager ({}); use `vestrana-instrument
// run` in a console" (on Linux "not started by systemd ..."), with the
// manager's own text, when this process was not started as the service; where the process's exit code is the service's
// (Linux), the error that made service_main report exit code 1, else the
// dispatcher's error unchanged.
Result<void> start_service_dispatcher(std::filesystem::path data_dir, platform::ServiceManager& manager,
                                      AgentEntry agent);

}  // namespace vi
