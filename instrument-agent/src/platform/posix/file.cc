#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "platform/os_error.h"
#include "platform/posix/fd.h"

namespace vi::platform {

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileInfo>{};
    return fail(os_error(err));
  }
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ns = unix_ns_from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.is_folder = S_ISDIR(st.st_mode);
  return std::optional<FileInfo>{info};
}

bool path_too_long(NativeStringView path) { return path.size() >= PATH_MAX; }

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  VI_ASSIGN(fd, open_regular(path, O_RDONLY));
  return InputFile(fd.release());
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void> InputFile::read_exact_at(std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(os_error(EINVAL));
    ssize_t n =
        ::pread(static_cast<int>(handle_.get()), buffer.data() + done, buffer.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(kShortReadMessage);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint64_t InputFile::size_hint() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_.get()), &st) == 0 && st.st_size > 0) {
    return static_cast<std::uint64_t>(st.st_size);
  }
  return 0;
}

}  // namespace vi::platform
