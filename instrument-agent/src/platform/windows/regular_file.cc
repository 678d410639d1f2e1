#include "platform/windows/regular_file.h"

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/long_path.h"

namespace vi::platform {

Result<Handle> open_regular(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                            DWORD flags) {
  const std::wstring native = native_path(path);
  Handle file(CreateFileW(native.c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(native.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fail(not_regular_file());
      }
    }
    return fail(os_error(static_cast<int>(code)));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(not_regular_file());
  return file;
}

}  // namespace vi::platform
