// UTC time stamps in RFC 3339 form.
#pragma once

#include <chrono>
#include <string>

namespace vi {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z" with `fraction_digits` digits of the
// second (0, 3 or 6), truncated, never rounded.
std::string format_rfc3339(SystemTime t, int fraction_digits);

// "YYYY-MM-DD" of the UTC date of `t`.
std::string format_date(SystemTime t);

}  // namespace vi
