#include "platform/notify_socket.h"

namespace vi::platform {

Result<std::unique_ptr<NotifySocket>> bind_notify_socket(const std::filesystem::path&) {
  return fail("service notification sockets exist on Linux only");
}

}  // namespace vi::platform
