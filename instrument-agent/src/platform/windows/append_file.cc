#include "platform/append_file.h"

#include <limits>

#include "platform/os_error.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Append access without FILE_WRITE_DATA: the system puts every write at the end.
  constexpr DWORD kAccess = (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA);
  VI_ASSIGN(file, open_regular(path, kAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL));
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
