#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace vi::platform {

Error os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return Error::os(code, msg);
}

Error last_os_error() { return os_error(errno); }

}  // namespace vi::platform
