#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/posix/atomic_write.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {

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
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  VI_ASSIGN(dir, open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::filesystem::path temp = temp_sibling(target);
  return write_atomic_at(dir.get(), target.filename().native(), temp.filename().native(), temp, bytes);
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

Result<void> create_directories(const std::filesystem::path& dir, NewFolder) {
  if (dir.empty()) return {};
  // Both kinds are 0700 here. Given to mkdir, so the folder is never more
  // open than this: the umask can only take more away.
  constexpr mode_t kMode = 0700;
  if (::mkdir(dir.c_str(), kMode) == 0) {
    made_folder(dir);
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      VI_TRY(platform::create_directories(parent, NewFolder::Private));
      if (::mkdir(dir.c_str(), kMode) == 0) {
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
