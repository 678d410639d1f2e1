#include "platform/append_file.h"

#include <limits>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/long_path.h"
#include "platform/windows/nt_open.h"
#include "platform/windows/way.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error link_in_path() { return Error(std::string(kLinkInPath)); }

// The folder that holds `path`, not followed where it is a link itself (the
// names above it are followed): only the root of the file's open, which
// needs no more rights than reading its attributes.
Result<Handle> open_holding_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = L".";
  Handle h(CreateFileW(native_path(folder).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(last_os_error());
  VI_ASSIGN(kind, way::kind_of(h.get()));
  if (kind.link()) return fail(link_in_path());
  if (!kind.folder()) return fail(os_error(ERROR_DIRECTORY));
  return h;
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Append access without FILE_WRITE_DATA: the system puts every write at
  // the end. Its attributes are read to see what was opened.
  constexpr ACCESS_MASK kAccess = (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) | FILE_READ_ATTRIBUTES;
  VI_ASSIGN(folder, open_holding_folder(path));
  // Relative to the folder, by its name exactly as written: the reparse
  // point itself where there is one, never its target.
  NTSTATUS status = 0;
  Handle file = nt_open(folder.get(), path.filename().native(), kAccess, kShareAll, FILE_OPEN_IF,
                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, status);
  if (status == kFileIsADirectory) return fail(not_regular_file());
  if (status < 0) return fail(os_error(static_cast<int>(RtlNtStatusToDosError(status))));
  VI_ASSIGN(kind, way::kind_of(file.get()));
  if (kind.link()) return fail(link_in_path());
  // Any other reparse point would be written as itself, not as the file it stands for.
  if (kind.reparse() || GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(not_regular_file());
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(file.release()));
}

Result<std::size_t> AppendFile::write(std::string_view bytes) {
  DWORD size = bytes.size() > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max()
                                                                  : static_cast<DWORD>(bytes.size());
  DWORD done = 0;
  if (!WriteFile(as_handle(handle_.get()), bytes.data(), size, &done, nullptr)) return fail(last_os_error());
  return static_cast<std::size_t>(done);
}

}  // namespace vi::platform
