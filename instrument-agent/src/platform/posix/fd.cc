#include "platform/posix/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/os_handle.h"

namespace vi::platform {

bool OsHandleTraits::close(std::intptr_t handle) { return FdTraits::close(static_cast<int>(handle)); }

Result<Fd> open_retrying(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<Fd> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, mode);
}

Result<Fd> open_regular_at(int dir, const char* name, int flags, mode_t mode) {
  using namespace std::chrono;
  // Non-blocking, an open meets another process's lease on the file (a scan's
  // lock probe holds one for a moment) as EWOULDBLOCK instead of waiting
  // while the kernel breaks it, which takes at most its lease-break time
  // (45 s by default): wait out the break here, in short steps.
  const auto deadline = steady_clock::now() + seconds(60);
  auto pause = milliseconds(1);
  int fd;
  for (;;) {
    fd = ::openat(dir, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
  if (fd < 0) {
    if (errno == EISDIR || errno == ENXIO) return fail(not_regular_file());
    return fail(last_os_error());
  }
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file());
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(last_os_error());
  return owned;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, const struct stat& st) {
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> sync_folder(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  VI_ASSIGN(owned, open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::fsync(owned.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(last_os_error());
  return {};
}

Result<std::pair<Fd, Fd>> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return fail(last_os_error());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace vi::platform
