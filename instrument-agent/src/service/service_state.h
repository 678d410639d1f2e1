// The state of the installed service as the status commands show it.
#pragma once

#include <cstdint>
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

// The name of the service's current state. Errors: "the vestrana-instrument
// service is not installed (or you are not Administrator): {}" with the
// manager's own text and no cause, when the service cannot be opened; "invalid
// service status value" for a state without a name; any other error of the
// manager unchanged.
Result<std::string> service_state_text(platform::ServiceManager& manager);

}  // namespace vi
