#include "platform/server_socket.h"

#include <sys/socket.h>

namespace vi::platform {

std::intptr_t accept_not_inherited(std::intptr_t listener) {
  return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}

void accept_connections_not_inherited() {}

}  // namespace vi::platform

// Takes the place of the C library's accept() for the shared libraries of the
// program that links this file (the dynamic linker looks in the program
// first): see accept_connections_not_inherited.
extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
}
