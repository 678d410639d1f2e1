// The stop request of a program run in a console: Ctrl+C. Windows: the
// console control handler. Linux: SIGINT, and SIGTERM too (the usual way to
// stop a program there), taken on a thread of their own.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace vi::platform {

// Listening for the first stop request. Dropping it stops listening; after
// that `on_stop` is never called and the requests get the system's default
// handling (they end the process).
class ConsoleStop {
 public:
  virtual ~ConsoleStop() = default;
};

// Starts listening and calls `on_stop` once, for the first stop request, on a
// thread that is not the caller's. A second request ends the process at once
// as the system's default handling does, even while the program is still
// stopping in order; `before_end` (when given) is called first, on a thread
// that is not the caller's, to say so: it must be quick and must not wait
// for the stopping program. Ctrl+Break and the closing of the
// console are not listened for. One listener per process at a time.
//
// Linux: SIGINT and SIGTERM get their default action (a program that a script
// starts in the background inherits SIGINT ignored) and are blocked in the
// calling thread, and every
// thread started later inherits that; so call this before the process starts
// any other thread (a thread that does not block them would take them with
// their default action), and drop the listener on the same thread, which gets
// its former signal mask back.
//
// Errors: the system's, when the handler cannot be registered or the thread
// cannot be started; nothing is left registered then.
Result<std::unique_ptr<ConsoleStop>> listen_console_stop(std::function<void()> on_stop,
                                                         std::function<void()> before_end = {});

}  // namespace vi::platform
