#include "platform/reserve.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"
#include "platform/posix/stat_id.h"

namespace vi::platform {
namespace {

// Names drawn before giving up: a name is taken only by a collision of random
// names or by a removal of abandoned reserves that took the new file before
// its creator could hold it, each of them rare.
constexpr int kNameTries = 16;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// An exclusive flock without waiting: true when taken, false when another
// open file holds one.
Result<bool> try_flock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(last_os_error());
  }
  return true;
}

// Opens `path` for reading, never through a link, never waiting (a FIFO, a
// lease) and never inherited.
Result<Fd> open_to_look(const std::filesystem::path& path, int flags = 0) {
  return open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
}

// The immutable and append-only marks of the open file or folder; none where
// the file system keeps no such marks.
std::optional<bool> marked_unchangeable(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

Result<SpaceReserve> SpaceReserve::create(const std::filesystem::path& folder, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    VI_ASSIGN(name, new_reserve_name(prefix));
    const std::filesystem::path path = folder / name;
    // Never an existing file, nor through a link: the room must be a file
    // of this reserve's own.
    Result<Fd> opened = open_retrying(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened) {
      if (opened.error().os_code() == EEXIST && attempt < kNameTries) continue;
      return fail(std::move(opened.error()));
    }
    Fd owned = std::move(*opened);
    const int fd = owned.get();
    // Until the lock is taken, a removal of abandoned reserves may take the
    // new file for one: it holds the lock then, or has unlinked the file.
    // Either way the name is given up (the removal unlinks it) for another.
    VI_ASSIGN(locked, try_flock(fd));
    struct stat st {};
    if (!locked || (::fstat(fd, &st) == 0 && st.st_nlink == 0)) {
      if (attempt < kNameTries) continue;
      return fail(os_error(EEXIST));
    }
    SpaceReserve reserve(path, OsHandle(owned.release()));
    // The mask of the process may leave more than the owner's bits out; the
    // file that this room becomes still needs its owner's.
    if (::fchmod(fd, 0600) != 0) {
      Error error = last_os_error();
      reserve.discard();
      return fail(std::move(error));
    }
    adopt_folder_owner(fd, folder_of(path));
    return reserve;
  }
}

SpaceReserve::SpaceReserve(SpaceReserve&& other) noexcept
    : path_(std::exchange(other.path_, {})), handle_(std::move(other.handle_)) {}

SpaceReserve::~SpaceReserve() { discard(); }

void SpaceReserve::discard() {
  // Unlinked while the lock is held: no removal of abandoned reserves can
  // have taken the name in between.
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

Result<void> SpaceReserve::rename_over(const std::filesystem::path& target, std::string_view content) {
  const int fd = static_cast<int>(handle_.get());
  auto written = [&]() -> Result<void> {
    // From the start: allocating the room moved no file position.
    VI_TRY(write_all(fd, content));
    while (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
      if (errno != EINTR) return fail(last_os_error());
    }
    if (::fsync(fd) != 0) return fail(last_os_error());
    // Renamed while the lock is held, like the unlink of discard.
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
  return {};
}

Result<void> SpaceReserve::complete(const std::filesystem::path& target) {
  VI_TRY(handle_.close());
  return sync_folder(target);
}

Result<bool> remove_abandoned_reserve(const std::filesystem::path& path) {
  Result<Fd> opened = open_to_look(path);
  if (!opened) {
    if (is_not_found(opened.error())) return false;
    if (opened.error().os_code() == ELOOP || opened.error().os_code() == EWOULDBLOCK) return false;
    return fail(std::move(opened.error()));
  }
  const int fd = opened->get();
  struct stat held {};
  if (::fstat(fd, &held) != 0) return fail(last_os_error());
  if (!S_ISREG(held.st_mode)) return false;
  // The lock of a live reserve keeps this out until its owner has renamed or
  // unlinked the file; an owner that ended released it.
  VI_ASSIGN(locked, try_flock(fd));
  if (!locked) return false;
  // Only the file that was locked: the name may have gone meanwhile (its
  // owner renamed it over its target, or another removal came first). No one
  // gives the name to another file while this lock is held.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_os_error());
  }
  if (id_of(named) != id_of(held)) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_os_error());
  }
  return true;
}

Result<void> check_replaceable(const std::filesystem::path& target) {
  // The folder as the rename reaches it, through the links on its way (a
  // data folder reached through a link is the folder linked to), opened
  // once and looked at through that descriptor only. One that this account
  // may pass but not list is opened for looking up names alone, and its
  // marks go unseen (the rename then says).
  const std::filesystem::path folder = folder_of(target);
  const int folder_flags = O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Result<Fd> dir = open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | folder_flags);
  const bool listed = dir.has_value();
  if (!dir) dir = open_retrying(AT_FDCWD, folder.c_str(), O_PATH | folder_flags);
  if (!dir) return {};
  struct stat folder_st {};
  if (::fstat(dir->get(), &folder_st) != 0) return {};
  if (listed && marked_unchangeable(dir->get()).value_or(false)) {
    return fail("its folder is marked immutable or append-only");
  }
  const std::string name = target.filename().native();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // The rule of a sticky folder (/tmp, say), which root passes.
  const uid_t self = ::geteuid();
  if ((folder_st.st_mode & S_ISVTX) != 0 && self != 0 && self != st.st_uid && self != folder_st.st_uid) {
    return fail("its folder is sticky, and neither the folder nor the file belongs to this account");
  }
  if (S_ISREG(st.st_mode)) {
    Result<Fd> file =
        open_retrying(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file && marked_unchangeable(file->get()).value_or(false)) {
      return fail("it is marked immutable or append-only");
    }
  }
  return {};
}

// Linux replaces open files and never moves a target aside; a file of such
// a name is put back all the same. Linked, not renamed: a target that is
// there is never replaced.
Result<void> put_back_moved_aside(const std::filesystem::path& aside, const std::filesystem::path& target) {
  if (::link(aside.c_str(), target.c_str()) != 0 && errno != EEXIST) return fail(last_os_error());
  if (::unlink(aside.c_str()) != 0) return fail(last_os_error());
  return {};
}

Result<OsHandle> open_for_metadata(const std::filesystem::path& path, MetadataAccess) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return OsHandle(fd);
}

}  // namespace vi::platform
