#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace vi::platform {
namespace {

// 0 when all was written, else the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

// Standard error that cannot be written leaves nowhere to say so.
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

Result<void> write_stdout(std::string_view text) {
  if (int code = write_all(STDOUT_FILENO, text); code != 0) return std::unexpected(os_error(code));
  return {};
}

bool enable_stderr_colours() { return true; }

}  // namespace vi::platform
