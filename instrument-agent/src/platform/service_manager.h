// The operating system's service manager, as far as the program asks it about
// its own service: the Service Control Manager on Windows, systemd on Linux.
// An abstract class, so that tests can put a fake in its place
// (testing/fake_service_manager.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

// The states of a service, numbered as the Service Control Manager numbers
// them (SERVICE_STATUS::dwCurrentState).
enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

// Carried by the error of a service that the manager could not open: it is
// not installed, or this account may not open it. Found with Error::find.
struct ServiceNotOpened : ErrorPayload {
  int os_code = 0;  // the system's code, 0 when there is none
  explicit ServiceNotOpened(int code) : os_code(code) {}
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The current state of the service `name`, as the manager reports it: one
  // of ServiceState's numbers, or another number that the manager sent (0
  // on Linux for a state that has no counterpart), which the caller refuses.
  // Errors: a service that cannot be opened carries ServiceNotOpened; a
  // failed call of the Windows service API is "IO error in winapi call" with
  // the system's error as its cause; on Linux, systemctl that cannot be run
  // or that fails. Connects and disconnects on each call; any thread.
  virtual Result<std::uint32_t> query_state(std::string_view name) = 0;
};

// The manager of this computer. Creating it contacts nothing.
std::unique_ptr<ServiceManager> system_service_manager();

}  // namespace vi::platform
