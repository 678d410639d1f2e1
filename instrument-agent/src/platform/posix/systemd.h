// systemd as the service manager (Linux only): the unit file in a folder of
// unit files, systemctl for everything else, sd_notify from the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace vi::platform {

// Where the system's own unit files go.
inline constexpr std::string_view kSystemUnitFolder = "/etc/systemd/system";

// Runs systemctl with `args` to its end, its output captured.
using SystemctlRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>& args)>;

// systemd as the manager, with the unit files in `unit_folder` and systemctl
// run through `systemctl` (tests pass a scratch folder and a recorder).
//
// open_service asks `systemctl show` for the unit's load and active state; a
// unit that systemd does not know cannot be opened. start is `systemctl
// start` (which returns once the service reported that it runs), send_stop
// `systemctl stop --no-block`, remove `systemctl disable`, the unit file
// deleted, `systemctl daemon-reload`. create_service writes the unit file
// (never over an existing one: that is ServiceNotCreated, and one that this
// account may not write is ManagerNotOpened), then `systemctl daemon-reload`
// and `systemctl enable`.
std::unique_ptr<ServiceManager> systemd_service_manager(std::filesystem::path unit_folder, SystemctlRunner systemctl);

// The state of a unit from the output of `systemctl show -p LoadState -p
// ActiveState UNIT` ("Key=value" lines, in any order), as a ServiceState
// number: active, reloading and refreshing are running; activating (also
// while waiting to restart) is start pending; deactivating is stop pending;
// inactive and failed are stopped; any other active state is 0. A unit whose
// LoadState is not-found carries ServiceNotOpened; output without an
// ActiveState is an error.
Result<std::uint32_t> unit_state_from_show(std::string_view show_output, std::string_view unit);

}  // namespace vi::platform
