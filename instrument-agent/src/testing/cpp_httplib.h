// cpp-httplib as the tests, the fake server and the benchmarks use it. Include
// this header, never <httplib.h> itself, so that every file of a program sees
// the library alike.
//
// The library's server accepts connections with a plain accept(): a child
// process started meanwhile (every test starts programs) would inherit the
// socket and keep the connection open for its whole life. Where the library
// is compiled from this header (Windows), its server calls accept()
// unqualified from inside namespace httplib, so the function declared here
// first, in that namespace, is the one it calls; it takes the connection
// not inheritable from the start. Where it is a shared library (Linux), see
// platform::accept_connections_not_inherited, which a program that runs a
// server calls. The library's other sockets are made so by the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/server_socket.h"

namespace httplib {

// The library's socket (held in a std::atomic) converts to the integer, and
// the integer back to its socket type.
inline std::intptr_t accept(std::intptr_t listener, std::nullptr_t, std::nullptr_t) {
  return ::vi::platform::accept_not_inherited(listener);
}

}  // namespace httplib

#include <httplib.h>
