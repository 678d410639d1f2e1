#include "platform/console.h"

#include <unistd.h>

#include "platform/posix/fd.h"

namespace vi::platform {

// Standard error that cannot be written leaves nowhere to say so.
void write_stderr(std::string_view text) {
  ignore_error(write_all(STDERR_FILENO, text), "standard error is where a failure would be told");
}

Result<void> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }

bool enable_stderr_colours() { return true; }

}  // namespace vi::platform
