// The agent's version, the one text sent in the user agent, the enrolment and
// heartbeat bodies and written to status.json.
#pragma once

#include <string_view>

namespace vi {

inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::string_view kUserAgent = "vestrana-instrument/0.1.0";
static_assert(kUserAgent.ends_with(kAgentVersion));

}  // namespace vi
