#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/owner.h"

namespace vi::platform {

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  int fd;
  do {
    // Read-only: flock needs no more. No link: a root-run agent in a folder
    // that another account owns must not be led to another file.
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  FileLock lock(fd);
  adopt_folder_owner(fd, path.parent_path());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(last_os_error());
  }
  return std::optional<FileLock>(std::move(lock));
}

}  // namespace vi::platform
