// Operating-system errors as Error values: "{system message} (os error {code})".
#pragma once

#include "base/error.h"

namespace vi::platform {

// The error for an OS code: errno on Linux, a Win32 error code on Windows.
Error os_error(int code);

// The error for the calling thread's last OS error (errno / GetLastError()).
Error last_os_error();

}  // namespace vi::platform
