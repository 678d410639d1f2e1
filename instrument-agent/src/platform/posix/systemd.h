// Reading systemd's answers (Linux only).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

// The state of a unit from the output of `systemctl show -p LoadState -p
// ActiveState UNIT` ("Key=value" lines, in any order), as a ServiceState
// number: active, reloading and refreshing are running; activating (also
// while waiting to restart) is start pending; deactivating is stop pending;
// inactive and failed are stopped; any other active state is 0. A unit whose
// LoadState is not-found carries ServiceNotOpened; output without an
// ActiveState is an error.
Result<std::uint32_t> unit_state_from_show(std::string_view show_output, std::string_view unit);

}  // namespace vi::platform
