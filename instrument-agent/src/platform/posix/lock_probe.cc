#include "platform/lock_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/lease_probe.h"
#include "platform/posix/network_fs.h"

namespace vi::platform {

namespace {

// A writer that opens the file while the probe holds its lease makes the
// kernel send the lease holder SIGIO, whose default action ends the process.
// The probe gives its lease back at once, so the signal carries nothing of
// use: ignored, unless the program has installed a handler of its own.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
  });
}

}  // namespace

bool probe_with_lease(const std::filesystem::path& path, const std::function<void()>& while_held,
                      const std::function<std::string()>& mount_table) {
  ignore_lease_breaks();
  int fd;
  do {
    // Non-blocking: a pipe in the file's place must not hang the scan.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool being_written = false;
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fstatfs(fd, &fs) == 0 &&
      !network_file_system(st.st_dev, static_cast<unsigned long>(fs.f_type), mount_table())) {
    // A read lease is refused with EAGAIN while any process has the file open
    // for writing (our own descriptor is read-only).
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      if (while_held) while_held();
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else {
      being_written = errno == EAGAIN;
    }
  }
  ::close(fd);
  return being_written;
}

bool is_being_written(const std::filesystem::path& path) { return probe_with_lease(path, {}, read_mount_table); }

}  // namespace vi::platform
