#include "platform/os_error.h"

#include <string>

#include "platform/windows/win.h"

namespace vi::platform {
namespace {

std::string narrow(const wchar_t* w, int n) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace

Error os_error(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf != nullptr) {
    // the system's text ends with a line break
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    msg = narrow(buf, static_cast<int>(n));
  } else {
    msg = "Unknown error";
  }
  if (buf != nullptr) LocalFree(buf);
  return Error::os(code, msg);
}

Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace vi::platform
