#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {
namespace {

Result<void> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

// Opens the temporary file and takes its exclusive lock. A writer that waited
// for the lock may find that the file it opened was renamed over the target
// meanwhile (the temporary path now names a new file, or none): it starts
// again, so it never writes into a file that is no longer the temporary one.
Result<int> open_locked_temp(const std::filesystem::path& temp) {
  for (;;) {
    // No O_TRUNC: emptying before holding the lock would cut the bytes of a
    // writer that holds it.
    // Never through a link: a command run as root may write into a folder
    // that belongs to a service's account, which could plant one. Private
    // from its first moment: the folder may let other accounts list it.
    auto opened = open_regular(temp, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened) {
      if (is_not_regular_file(opened.error())) return fail(opened.error().context(path_to_text(temp)));
      return fail(std::move(opened.error()));
    }
    Fd owned = std::move(*opened);
    VI_TRY(lock_exclusive(owned.get()));
    struct stat held {};
    struct stat named {};
    if (::fstat(owned.get(), &held) != 0) return fail(last_os_error());
    if (::stat(temp.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return fail(last_os_error());
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    return owned.release();
  }
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("tmp-write");
}

Result<std::string> read_file(const std::filesystem::path& path) {
  VI_ASSIGN(owned, open_regular(path, O_RDONLY));
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) st.st_size = 0;
  return read_all(owned.get(), st);
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temp_sibling(target);
  VI_ASSIGN(fd, open_locked_temp(temp));
  // The lock is held until this descriptor closes, after the rename.
  Fd file(fd);
  auto renamed = [&]() -> Result<void> {
    // A temporary file left by an earlier write (of an older version, say)
    // keeps its mode: set it before the old bytes go and the new ones come.
    if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error());
    adopt_folder_owner(file.get(), target.parent_path());
    while (::ftruncate(file.get(), 0) != 0) {
      if (errno != EINTR) return fail(last_os_error());
    }
    VI_TRY(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return fail(last_os_error());
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      if (errno == EISDIR) return fail(not_regular_file());
      return fail(last_os_error());
    }
    return {};
  }();
  if (!renamed) {
    // Nothing of a failed write stays (part of a token, say). Removed while
    // the lock is held, so the name is still this writer's file; a writer
    // waiting for the lock then finds the name gone and makes a new one.
    (void)::unlink(temp.c_str());
    return renamed;
  }
  VI_TRY(file.close());
  return sync_folder(target);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  VI_ASSIGN(file, open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  VI_TRY(write_all(file.get(), bytes));
  return file.close();
}

Result<PathKind> path_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
    return fail(last_os_error());
  }
  return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

namespace {

// A folder this process has just made.
void made_folder(const std::filesystem::path& dir) {
  auto fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd) adopt_folder_owner(fd->get(), dir.parent_path());
}

}  // namespace

Result<void> create_directories(const std::filesystem::path& dir, NewFolder made) {
  if (dir.empty()) return {};
  // Given to mkdir, so the folder is never more open than this; the umask
  // can only take more away.
  const mode_t mode = made == NewFolder::Default ? 0777 : 0700;
  if (::mkdir(dir.c_str(), mode) == 0) {
    made_folder(dir);
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      VI_TRY(platform::create_directories(parent));
      if (::mkdir(dir.c_str(), mode) == 0) {
        made_folder(dir);
        return {};
      }
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error(err));
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return {};
}

bool is_not_found(const Error& error) {
  auto code = error.find_os_code();
  return code && (*code == ENOENT || *code == ENOTDIR);
}

bool is_access_denied(const Error& error) {
  auto code = error.find_os_code();
  return code && (*code == EACCES || *code == EPERM);
}

}  // namespace vi::platform
