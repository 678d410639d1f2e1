#include "platform/lock_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>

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

bool probe_with_lease(int fd, const std::function<void()>& while_held,
                      const std::function<std::string()>& mount_table) {
  ignore_lease_breaks();
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &fs) != 0 ||
      network_file_system(st.st_dev, static_cast<unsigned long>(fs.f_type), mount_table())) {
    return false;
  }
  // A read lease is refused with EAGAIN while any process has the file open
  // for writing; it can be taken only through a descriptor open for reading
  // alone, which is what InputFile holds.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN;
  if (while_held) while_held();
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

bool is_being_written(const InputFile& file) {
  return probe_with_lease(static_cast<int>(file.handle_.get()), {}, read_mount_table);
}

bool is_held_by_writer(const Error&) { return false; }

}  // namespace vi::platform
