// Kernel handles (files, processes, threads, pipes, events) owned by the
// program (Windows only).
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/unique_handle.h"
#include "platform/windows/win.h"

namespace vi::platform {

struct KernelHandleTraits {
  using Native = HANDLE;
  static HANDLE none() { return nullptr; }
  // Opening a file fails with INVALID_HANDLE_VALUE, most other calls with
  // null: neither is a handle.
  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static bool close(HANDLE handle) { return CloseHandle(handle) != 0; }
};

// A kernel handle closed when dropped.
using Handle = UniqueHandle<KernelHandleTraits>;

// Writes all of `bytes` at the position of the file, pipe or other handle
// that WriteFile takes. Errors: the system's, without context.
Result<void> write_all(HANDLE h, std::string_view bytes);

}  // namespace vi::platform
