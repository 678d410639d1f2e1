// The line of one event:
// "2025-03-01T12:00:00.123456Z  INFO message name=\"text\" size=5\n"
// the UTC time with microseconds, the level five characters wide and
// right-aligned, the message, then each field as name=value (text values
// quoted with backslash escapes, display values as they are, fields named
// "log.*" left out). Control characters in the message and in display values
// are escaped, so that one event is always one line and no outside text can
// drive the terminal. With `colour`, ANSI sequences dim the time and the "=",
// colour the level and set field names in italics.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "logging/log.h"

namespace vi::log {

std::string format_line(SystemTime time, Level level, std::string_view message, std::span<const Field> fields,
                        bool colour);

}  // namespace vi::log
