// File descriptors owned by the program (Linux only).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/unique_handle.h"

namespace vi::platform {

struct FdTraits {
  using Native = int;
  static int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  // Linux closes the descriptor even when close is interrupted, so EINTR
  // is no failure (and closing again could close another thread's file).
  static bool close(int fd) { return ::close(fd) == 0 || errno == EINTR; }
};

// A descriptor closed when dropped; closing it also drops any flock or
// lease held through it.
using Fd = UniqueHandle<FdTraits>;

// A pipe, read end first, both ends closed on exec; `flags` adds to
// O_CLOEXEC (O_NONBLOCK, say). Errors: the system's, without context.
Result<std::pair<Fd, Fd>> make_pipe(int flags = 0);

}  // namespace vi::platform
