#include "platform/posix/fd.h"

#include <fcntl.h>

#include "platform/os_handle.h"

namespace vi::platform {

bool OsHandleTraits::close(std::intptr_t handle) { return FdTraits::close(static_cast<int>(handle)); }

Result<std::pair<Fd, Fd>> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return fail(last_os_error());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace vi::platform
