#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {

namespace {

Error link_in_path() { return Error(std::string(kLinkInPath)); }

// The folder that holds `path`, not followed where it is a link itself (the
// names above it are followed). Only a place to open from, as passing
// through it needs no more rights than that.
Result<Fd> open_holding_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  VI_ASSIGN(fd, open_retrying(AT_FDCWD, folder.empty() ? "." : folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (S_ISLNK(st.st_mode)) return fail(link_in_path());
  if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
  return fd;
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Reached through the folder that holds it, neither of them through a
  // link: see adopt_folder_owner. A log names every file that was sent: it
  // is its owner's alone.
  VI_ASSIGN(folder, open_holding_folder(path));
  auto fd = open_regular_at(folder.get(), path.filename().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    if (fd.error().os_code() == ELOOP) return fail(link_in_path());
    return fail(std::move(fd.error()));
  }
  adopt_folder_owner_at(fd->get(), folder.get());
  return AppendFile(fd->release());
}

Result<std::size_t> AppendFile::write(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

}  // namespace vi::platform
