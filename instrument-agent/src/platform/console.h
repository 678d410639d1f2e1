// Standard error as a destination for whole lines.
#pragma once

#include <string_view>

namespace vi::platform {

// Writes `text` (UTF-8) to standard error in as few writes as the OS allows,
// so that lines written by concurrent threads do not interleave within a
// line. Failures are ignored: there is nowhere left to report them. Any thread.
void write_stderr(std::string_view text);

// Prepares standard error for ANSI colour sequences: a Windows console
// interprets them only once virtual-terminal processing is on. False when
// standard error is a console that cannot show them; true otherwise (a pipe or
// file takes the sequences as bytes).
bool enable_stderr_colours();

}  // namespace vi::platform
