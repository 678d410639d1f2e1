#include "platform/file_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/stat_id.h"

namespace vi::platform {
namespace {

// An invalid descriptor when it cannot be opened.
Fd open_path(int at, const char* name) {
  // O_PATH: only search permission on the way is needed, not the right to
  // read the folder.
  Result<Fd> fd = open_retrying(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd ? std::move(*fd) : Fd();
}

}  // namespace

Result<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
  return id_of(st);
}

bool lies_in(const std::filesystem::path& path, const FileId& folder) { return lies_in(path, std::span(&folder, 1)); }

bool lies_in(const std::filesystem::path& path, std::span<const FileId> folders) {
  const auto any = [folders](const FileId& id) {
    return std::find(folders.begin(), folders.end(), id) != folders.end();
  };
  Fd fd = open_path(AT_FDCWD, path.c_str());
  if (!fd.valid()) return false;
  struct stat here {};
  // ".." from a descriptor is the folder's real parent (a mount point's
  // parent at a mount's root), whichever links led to it. The root is its
  // own parent; the bound only guards against a file system that loops.
  for (int level = 0; level < 4096; ++level) {
    if (::fstat(fd.get(), &here) != 0) return false;
    if (any(id_of(here))) return true;
    Fd parent = open_path(fd.get(), "..");
    if (!parent.valid()) return false;
    struct stat above {};
    const bool at_root = ::fstat(parent.get(), &above) == 0 && id_of(above) == id_of(here);
    fd = std::move(parent);
    if (at_root) break;
  }
  return false;
}

std::optional<std::filesystem::path> short_form(const std::filesystem::path&) { return std::nullopt; }

}  // namespace vi::platform
