#include "testing/file_mark.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/fd.h"

namespace vi::testing {
namespace {

// Sets or clears `flag` on `path`; none when done, else why not.
std::optional<std::string> change_flag(const std::filesystem::path& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "cannot open " + path.string() + ": " + platform::last_os_error().message();
  platform::Fd owned(fd);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    return "this file system keeps no such marks: " + platform::last_os_error().message();
  }
  flags = on ? (flags | flag) : (flags & ~flag);
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    return "the mark cannot be set (it needs root): " + platform::last_os_error().message();
  }
  return std::nullopt;
}

int flag_of(FileMark::Kind kind) { return kind == FileMark::Kind::Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL; }

}  // namespace

FileMark::FileMark(std::filesystem::path path, Kind kind) : path_(std::move(path)) {
  why_not_ = change_flag(path_, flag_of(kind), true);
}

FileMark::~FileMark() {
  if (why_not_) return;
  // Both cleared: only one was set. Should that fail, the removal of the
  // test's folder fails after it and says so.
  change_flag(path_, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
}

}  // namespace vi::testing
