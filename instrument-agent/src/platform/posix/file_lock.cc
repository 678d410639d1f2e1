#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  // Read-only: flock needs no more. No link: a root-run agent in a folder
  // that another account owns must not be led to another file.
  VI_ASSIGN(fd, open_regular(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600));
  FileLock lock(fd.release());
  const int held = static_cast<int>(lock.handle_.get());
  adopt_folder_owner(held, path.parent_path());
  while (::flock(held, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(last_os_error());
  }
  return std::optional<FileLock>(std::move(lock));
}

}  // namespace vi::platform
