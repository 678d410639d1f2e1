// The handle of a class whose header names no system type (FileLock,
// InputFile, AppendFile): a file descriptor on Linux, a kernel handle on
// Windows, held as an integer. -1 holds nothing on both, as it is
// INVALID_HANDLE_VALUE on Windows.
#pragma once

#include <cstdint>

#include "platform/unique_handle.h"

namespace vi::platform {

struct OsHandleTraits {
  using Native = std::intptr_t;
  static Native none() { return -1; }
  static bool valid(Native handle) { return handle != -1; }
  static bool close(Native handle);
};

using OsHandle = UniqueHandle<OsHandleTraits>;

}  // namespace vi::platform
