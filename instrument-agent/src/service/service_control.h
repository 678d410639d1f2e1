// Starting, stopping and removing the installed service. Each operation opens
// its own connection to the service manager and closes what it opened before
// it returns; none prints, logs or waits for the service to change state.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "platform/service_manager.h"

namespace vi {

// Asks the manager to start the service. Errors: those of open_service
// (service/service_state.h), or the manager's refusal unchanged.
Result<void> start_service(platform::ServiceManager& manager);

// Sends the Stop control unless the service is stopped already. Errors: those
// of open_service and read_service_state, or the refused control unchanged.
Result<void> stop_service(platform::ServiceManager& manager);

// Sends a service that is not stopped the Stop control (whether it was taken
// is not asked) and removes the service; the data folder stays. Returns the
// data folder that the service used, when its registration could be read.
// Errors: those of open_service and read_service_state, or the refused
// removal unchanged.
Result<std::optional<std::filesystem::path>> uninstall_service(platform::ServiceManager& manager);

}  // namespace vi
