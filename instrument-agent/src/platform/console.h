// Standard output and standard error as destinations for whole lines.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vi::platform {

// Writes `text` (UTF-8) to standard error in as few writes as the OS allows,
// so that lines written by concurrent threads do not interleave within a
// line. Failures are ignored: there is nowhere left to report them. Any thread.
void write_stderr(std::string_view text);

// Writes `text` (UTF-8) to standard output, whole. A console shows it as
// Unicode whatever its code page; a pipe or file receives the UTF-8 bytes.
// The operating system's error when the text could not be written whole (a
// closed or full output). One thread at a time.
Result<void> write_stdout(std::string_view text);

// Prepares standard error for ANSI colour sequences: a Windows console
// interprets them only once virtual-terminal processing is on. False when
// standard error is a console that cannot show them; true otherwise (a pipe or
// file takes the sequences as bytes).
bool enable_stderr_colours();

}  // namespace vi::platform
