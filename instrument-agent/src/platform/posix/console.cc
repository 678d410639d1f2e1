#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace vi::platform {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool enable_stderr_colours() { return true; }

}  // namespace vi::platform
