#include "platform/console.h"

#include <mutex>
#include <string>

#include "platform/os_error.h"
#include "platform/windows/win.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace vi::platform {
namespace {

// One writer at a time, so that a line converted and written in pieces stays whole.
std::mutex g_stderr_mutex;

// 0 when all was written (or there is no such handle), else the error code.
DWORD write_all(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return 0;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; bytes would go through the console's code page.
    int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (len <= 0) return GetLastError();
    std::wstring wide(static_cast<size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), len);
    const wchar_t* p = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(h, p, left, &done, nullptr)) return GetLastError();
      if (done == 0) return ERROR_WRITE_FAULT;
      p += done;
      left -= done;
    }
    return 0;
  }
  while (!text.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr)) return GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    text.remove_prefix(done);
  }
  return 0;
}

}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(g_stderr_mutex);
  (void)write_all(STD_ERROR_HANDLE, text);  // a failure leaves nowhere to say so
}

Result<void> write_stdout(std::string_view text) {
  if (DWORD code = write_all(STD_OUTPUT_HANDLE, text); code != 0) {
    return std::unexpected(os_error(static_cast<int>(code)));
  }
  return {};
}

bool enable_stderr_colours() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return true;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace vi::platform
