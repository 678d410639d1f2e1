// A handle of the Service Control Manager, closed when dropped (Windows only).
#pragma once

#include "platform/unique_handle.h"
#include "platform/windows/win.h"

namespace vi::platform {

struct ScHandleTraits {
  using Native = SC_HANDLE;
  static SC_HANDLE none() { return nullptr; }
  static bool valid(SC_HANDLE handle) { return handle != nullptr; }
  static bool close(SC_HANDLE handle) { return CloseServiceHandle(handle) != 0; }
};

using ScHandle = UniqueHandle<ScHandleTraits>;

}  // namespace vi::platform
