// Connections accepted by a server that a library runs (the tests' fake
// server on cpp-httplib): a plain accept() gives a socket that a child process
// started meanwhile inherits (Linux: no close-on-exec; Windows: inheritable)
// and holds open for its whole life.
#pragma once

#include <cstdint>

namespace vi::platform {

// accept() on the listening socket `listener` without the peer's address,
// the new socket kept from child processes from the start. Sockets pass as
// integers (a descriptor on Linux, a SOCKET on Windows). The new socket, or
// -1 (INVALID_SOCKET) with the system's error where accept() leaves it (errno;
// WSAGetLastError on Windows).
std::intptr_t accept_not_inherited(std::intptr_t listener);

// For a program that runs such a server; call before it runs. On Linux the
// library is a shared one (Debian's cpp-httplib) that calls accept() itself:
// the program's own accept(), defined beside this function and linked in
// with it, comes first for the whole process and takes every connection
// close-on-exec. Nothing to do on Windows, where the header-only library's
// call goes to accept_not_inherited (testing/cpp_httplib.h).
void accept_connections_not_inherited();

}  // namespace vi::platform
