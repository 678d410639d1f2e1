/*
 * Writes command lines to standard output, keeping the first write error, and builds the escaped
 * error line for standard error.
 */
#include "main/output.h"

#include "base/text.h"
#include "platform/console.h"

namespace vi {

void StdoutOutput::print(std::string_view text) {
  if (failure_) return;
  if (Result<void> written = platform::write_stdout(text); !written) failure_ = written.error();
}

std::string error_line(const Error& error) { return "error: " + escape_controls(error.chain()) + "\n"; }

}  // namespace vi
