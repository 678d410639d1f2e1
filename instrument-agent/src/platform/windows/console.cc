#include "platform/console.h"

#include <mutex>
#include <string>

#include "platform/os_error.h"
#include "platform/windows/handle.h"
#include "platform/windows/win.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace vi::platform {
namespace {

// One writer at a time, so that a line converted and written in pieces stays whole.
std::mutex g_stderr_mutex;

// Writes the whole text to the standard handle `which`; nothing to do when
// the process has no such handle.
Result<void> write_standard(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return {};
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return write_all(h, text);
  // A console shows UTF-16; bytes would go through the console's code page.
  int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (len <= 0) return fail(last_os_error());
  std::wstring wide(static_cast<size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), len);
  const wchar_t* p = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left > 0) {
    DWORD done = 0;
    if (!WriteConsoleW(h, p, left, &done, nullptr)) return fail(last_os_error());
    if (done == 0) return fail(os_error(ERROR_WRITE_FAULT));
    p += done;
    left -= done;
  }
  return {};
}

}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(g_stderr_mutex);
  ignore_error(write_standard(STD_ERROR_HANDLE, text), "standard error is where a failure would be told");
}

Result<void> write_stdout(std::string_view text) { return write_standard(STD_OUTPUT_HANDLE, text); }

bool enable_stderr_colours() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return true;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace vi::platform
