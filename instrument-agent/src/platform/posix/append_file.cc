#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Not through a link: see adopt_folder_owner. A log names every file
  // that was sent: it is its owner's alone.
  VI_ASSIGN(fd, open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
  adopt_folder_owner(fd.get(), path.parent_path());
  return AppendFile(fd.release());
}

Result<std::size_t> AppendFile::write(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

}  // namespace vi::platform
