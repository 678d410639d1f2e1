#include "platform/lock_probe.h"

#include "platform/windows/long_path.h"
#include "platform/windows/win.h"

namespace vi::platform {

// Opening with read sharing alone fails while another handle may write.
bool is_being_written(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(native_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  DWORD code = GetLastError();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace vi::platform
