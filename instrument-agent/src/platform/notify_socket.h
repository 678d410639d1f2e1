// The receiving end of a service manager's notification socket (systemd's
// NOTIFY_SOCKET): the messages a service sends about its readiness and its
// stopping. Tests stand in for the service manager with it. Windows has no
// such socket: binding fails there.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace vi::platform {

class NotifySocket {
 public:
  virtual ~NotifySocket() = default;
  // The next message as sent, or none when nothing came within `bound`.
  // One reader at a time.
  virtual std::optional<std::string> next(std::chrono::milliseconds bound) = 0;
};

// A datagram socket bound at `path` (which must not exist yet; it is removed
// again when the socket is dropped). Errors: the system's.
Result<std::unique_ptr<NotifySocket>> bind_notify_socket(const std::filesystem::path& path);

}  // namespace vi::platform
