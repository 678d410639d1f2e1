#include "platform/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {

Result<SpaceReserve> SpaceReserve::create(const std::filesystem::path& path, bool owner_only) {
  int fd;
  do {
    // Never an existing file, nor through a link: the room must be a file
    // of this reserve's own.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  SpaceReserve reserve(path, OsHandle(fd));
  // The mask of the process may leave more than the owner's bits out; a
  // token file still needs its owner's.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    Error error = last_os_error();
    reserve.discard();
    return fail(std::move(error));
  }
  adopt_folder_owner(fd, path.parent_path());
  return reserve;
}

SpaceReserve::SpaceReserve(SpaceReserve&& other) noexcept
    : path_(std::exchange(other.path_, {})), handle_(std::move(other.handle_)) {}

SpaceReserve::~SpaceReserve() { discard(); }

void SpaceReserve::discard() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
  handle_.reset();
}

Result<void> SpaceReserve::fill(std::uint64_t bytes) {
  const int fd = static_cast<int>(handle_.get());
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(os_error(EFBIG));
  // Allocated, not merely announced: a sparse file would take its space only
  // when written, which is exactly when it must not fail. Where the file
  // system cannot allocate ahead, the C library writes the blocks instead.
  int err;
  do {
    err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  } while (err == EINTR);
  if (err != 0) return fail(os_error(err));
  // Some file systems (network ones) report a lack of space only here.
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

Result<void> SpaceReserve::replace(const std::filesystem::path& target, std::string_view content) {
  const int fd = static_cast<int>(handle_.get());
  auto written = [&]() -> Result<void> {
    // From the start: allocating the room moved no file position.
    VI_TRY(write_all(fd, content));
    while (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
      if (errno != EINTR) return fail(last_os_error());
    }
    if (::fsync(fd) != 0) return fail(last_os_error());
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      if (errno == EISDIR) return fail(not_regular_file());
      return fail(last_os_error());
    }
    return {};
  }();
  if (!written) {
    discard();
    return written;
  }
  path_.clear();  // it is the target now
  VI_TRY(handle_.close());
  return sync_folder(target);
}

}  // namespace vi::platform
