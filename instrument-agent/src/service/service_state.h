// The state of the installed service as the status commands show it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"

namespace vi {

// The name under which the service is installed.
inline constexpr std::string_view kServiceName = "vestrana-instrument";

// "Stopped", "StartPending", "StopPending", "Running", "ContinuePending",
// "PausePending" or "Paused" for the states 1 to 7; none for any other number.
std::optional<std::string_view> service_state_name(std::uint32_t state);

// Opens the service with `access` (platform::service_access values). Errors:
// the manager's own failure unchanged; "the vestrana-instrument service is not
// installed (or you are not Administrator): {}" (on Linux without the
// Administrator, platform/os_words.h) with the manager's own text and no
// cause, when the service cannot be opened.
Result<std::unique_ptr<platform::OpenedService>> open_service(platform::ServiceManager& manager, std::uint32_t access);

// The state of an opened service. Errors: the manager's unchanged; "invalid
// service status value" for a number outside 1 to 7.
Result<platform::ServiceState> read_service_state(platform::OpenedService& service);

// The name of the service's current state. Errors: those of open_service and
// read_service_state.
Result<std::string> service_state_text(platform::ServiceManager& manager);

}  // namespace vi
