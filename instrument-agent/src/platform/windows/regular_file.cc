#include "platform/windows/regular_file.h"

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/long_path.h"

namespace vi::platform {

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(native_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<Handle> open_regular(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                            DWORD flags) {
  Handle file(CreateFileW(native_path(path).c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && is_folder(path)) return fail(not_regular_file());
    return fail(os_error(static_cast<int>(code)));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(not_regular_file());
  return file;
}

Result<std::string> read_all(HANDLE h) {
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(last_os_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace vi::platform
