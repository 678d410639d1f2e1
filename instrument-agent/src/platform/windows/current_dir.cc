#include "platform/current_dir.h"

#include <string>

#include "platform/os_error.h"
#include "platform/windows/win.h"

namespace vi::platform {

Result<std::filesystem::path> current_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::unexpected(last_os_error());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}

}  // namespace vi::platform
