#include "platform/server_socket.h"

// Before <windows.h>, which would bring the older winsock.h first.
#include <winsock2.h>

#include "platform/windows/win.h"

namespace vi::platform {

std::intptr_t accept_not_inherited(std::intptr_t listener) {
  const SOCKET accepted = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (accepted != INVALID_SOCKET) {
    // No socket flag asks for this on accept; the handle's own flag does.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  }
  return static_cast<std::intptr_t>(accepted);
}

void accept_connections_not_inherited() {}

}  // namespace vi::platform
