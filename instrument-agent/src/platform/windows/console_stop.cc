#include "platform/console_stop.h"

#include <mutex>

#include "platform/os_error.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

// The console calls the handler on a thread it creates for each
// notification; the handler has no context, so the listener is a global.
std::mutex g_mu;
bool g_listening = false;  // guarded by g_mu
bool g_taken = false;      // guarded by g_mu
std::function<void()> g_on_stop;  // guarded by g_mu
std::function<void()> g_before_end;  // guarded by g_mu

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;  // default handling: the process ends
  std::lock_guard lock(g_mu);
  if (!g_listening) return FALSE;
  // Only the first Ctrl+C is ours; a later one goes on to the default
  // handler, which ends the process at once, once it is said.
  if (g_taken) {
    if (g_before_end) g_before_end();
    return FALSE;
  }
  g_taken = true;
  g_on_stop();
  return TRUE;
}

class ConsoleHandlerStop final : public ConsoleStop {
 public:
  ~ConsoleHandlerStop() override {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(g_mu);
    g_listening = false;
    g_on_stop = nullptr;
    g_before_end = nullptr;
  }
};

}  // namespace

Result<std::unique_ptr<ConsoleStop>> listen_console_stop(std::function<void()> on_stop,
                                                         std::function<void()> before_end) {
  {
    std::lock_guard lock(g_mu);
    if (g_listening) return fail("a console stop listener exists already");
    g_listening = true;
    g_taken = false;
    g_on_stop = std::move(on_stop);
    g_before_end = std::move(before_end);
  }
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    Error e = last_os_error();
    std::lock_guard lock(g_mu);
    g_listening = false;
    g_on_stop = nullptr;
    g_before_end = nullptr;
    return fail(std::move(e));
  }
  return std::unique_ptr<ConsoleStop>(std::make_unique<ConsoleHandlerStop>());
}

}  // namespace vi::platform
