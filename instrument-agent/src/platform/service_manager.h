// The operating system's service manager, as far as the program deals with
// its own service: the Service Control Manager on Windows, systemd on Linux.
// One abstract class for both sides of a service: the command line that
// installs, controls and queries it, and the service process itself, which
// runs the manager's dispatcher, takes its controls and reports its state.
// Tests put a fake in its place (testing/fake_service_manager.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/held_folder.h"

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

// Access rights asked for when a service is opened, with the Service Control
// Manager's values; systemd has no rights of its own and ignores them.
namespace service_access {
inline constexpr std::uint32_t query_config = 1;
inline constexpr std::uint32_t change_config = 2;
inline constexpr std::uint32_t query_status = 4;
inline constexpr std::uint32_t start = 16;
inline constexpr std::uint32_t stop = 32;
inline constexpr std::uint32_t remove = 65536;  // DELETE
}  // namespace service_access

// Control codes that reach a service's control handler.
namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
}  // namespace service_control

// Answers of a control handler.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED

// The own text of a failed call of the Windows service API; its cause is the
// system's error.
inline constexpr std::string_view kWinapiErrorText = "IO error in winapi call";

// --- error payloads, found with Error::find --------------------------------------

// The service could not be opened: it is not installed, or this account may
// not open it.
struct ServiceNotOpened : ErrorPayload {
  int os_code = 0;  // the system's code, 0 when there is none
  explicit ServiceNotOpened(int code) : os_code(code) {}
};

// create_service could not connect to the manager with the rights to create.
struct ManagerNotOpened : ErrorPayload {};

// create_service could not register the service; `exists` when a service of
// that name is registered already.
struct ServiceNotCreated : ErrorPayload {
  bool exists = false;
  ServiceNotCreated() = default;
  explicit ServiceNotCreated(bool e) : exists(e) {}
};

// secure_data_dir ran, but the permissions could not be set. `detail` is what
// went wrong: on Windows the tool's standard output followed by its standard
// error, on Linux the failed call with its path and the system's error.
struct DataDirNotSecured : ErrorPayload {
  std::string detail;
  explicit DataDirNotSecured(std::string d) : detail(std::move(d)) {}
};

// run_dispatcher was refused: this process was not started by the manager.
struct NotStartedByManager : ErrorPayload {};

// --- installation -----------------------------------------------------------------

// Everything that create_service registers.
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::filesystem::path program;  // absolute path of the executable
  std::vector<std::string> args;  // the arguments the service is started with
  std::string account;            // the account that runs the service
  std::optional<std::string> password;
  // Restart after a failure (a crash, or a Stopped report with a non-zero
  // exit code): one delay per failure in a row, the last repeated; the count
  // starts again after `failure_reset` without a failure.
  std::vector<std::chrono::milliseconds> restart_delays;
  std::chrono::seconds failure_reset{0};
  // How long an orderly stop may take; systemd ends a service that takes
  // longer (the Service Control Manager sets no such limit).
  std::chrono::seconds stop_timeout{0};
};

// --- the service process ----------------------------------------------------------

// A status report of the running service (the fields of SERVICE_STATUS).
struct ServiceStatusReport {
  std::uint32_t service_type = 16;  // SERVICE_WIN32_OWN_PROCESS
  std::uint32_t current_state = 0;  // a ServiceState
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
};

// Called by the dispatcher on a thread of its own with the arguments the
// manager passed to the service.
using ServiceMain = std::function<void(std::vector<std::string> args)>;

// Called with each control code; returns the answer (kNoError, ...).
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// --- the manager ------------------------------------------------------------------

// A service opened with some access rights; closed when dropped.
class OpenedService {
 public:
  virtual ~OpenedService() = default;

  // The current state: one of ServiceState's numbers, or another number that
  // the manager sent (0 on Linux for a state that has no counterpart), which
  // the caller refuses.
  virtual Result<std::uint32_t> query_state() = 0;
  // Asks the manager to start the service. The Service Control Manager
  // returns once the process runs; systemd once it reported that it runs,
  // which the service does before its agent starts.
  virtual Result<void> start() = 0;
  // Sends the Stop control; does not wait for the service to stop.
  virtual Result<void> send_stop() = 0;
  // Removes the service from the manager. Its files are left alone.
  virtual Result<void> remove() = 0;
  // The data folder that the registration's "--data-dir" names (asks for
  // query_config on Windows); none when it cannot be read.
  virtual std::optional<std::filesystem::path> data_dir() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // --- installing and controlling; connects and disconnects on each call;
  // any thread. A failed call of the Windows service API is an error with the
  // own text kWinapiErrorText and the system's error as its cause; on Linux,
  // the failed systemctl run or system call.

  // Opens the service `name` with `access` (service_access values). Errors:
  // the manager's own failure unchanged; a service that cannot be opened
  // carries ServiceNotOpened.
  virtual Result<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t access) = 0;

  // Registers the service with automatic start (delayed on Windows), its
  // description and its restarts after failures. Errors: no connection with
  // the rights to create carries ManagerNotOpened; a refused registration
  // carries ServiceNotCreated; a failure after the registration (the service
  // then stays registered) carries neither.
  virtual Result<void> create_service(const ServiceDefinition& definition) = 0;

  // Gives `account` the data folder, held since the install checked it
  // (platform/held_folder.h), after making sure that its path still names
  // it. On Windows the folder's whole protected rule list is set first,
  // through the hold (so that no other account's rule survives, explicit
  // ones included), then the two permission runs of the system's icacls:
  // only the system, the Administrators and the account keep access,
  // inherited by everything below; the folder's entries are held while the tool runs,
  // and the recursive run is refused when anything below the folder has
  // become a reparse point. On Linux, through the held folder, the folder
  // and, of the names in `own` (the agent's own files and folders in it),
  // those that exist become the account's, folders mode 0700 and files 0600,
  // a folder's files with it, each without an access control list (a
  // folder's default list removed too); links are not followed, and a file with other
  // links, one that another account owns and everything else are not
  // touched. Errors: a tool that cannot be started, unchanged; a failure to
  // set the permissions, or a path that no longer names the folder, carries
  // DataDirNotSecured.
  virtual Result<void> secure_data_dir(const HeldFolder& data_dir, std::string_view account,
                                       const std::vector<std::string>& own) = 0;

  // Checks, changing nothing, that a service can run as `account` (none: the
  // manager's default) with a password or without. The Service Control
  // Manager checks the account itself when the service is created, so on
  // Windows this always succeeds. systemd has no account of its own for a
  // service and starts it without a password: the account must be given,
  // must exist, and must come without a password.
  virtual Result<void> check_account(const std::optional<std::string>& account, bool with_password) = 0;

  // Makes what `account` needs to keep its token before its service can be
  // installed: on Linux the account's key folder when its home cannot hold
  // the key (platform/protect.h prepare_key_place; making it is the only sure
  // check that it can be made), nothing on Windows. Its errors unchanged.
  virtual Result<void> prepare_account(std::string_view account) = 0;

  // --- in the service's own process.

  // Hands the calling thread to the manager's dispatcher for the service
  // `name`, which calls `service_main` on a new thread and returns after the
  // service has reported Stopped and `service_main` has returned. Errors: a
  // process not started by the manager carries NotStartedByManager (on Linux:
  // no NOTIFY_SOCKET); on Linux, where the exit code of the process is the
  // service's, a Stopped report with a non-zero exit code (or none at all)
  // makes it an error too. One dispatcher per process.
  virtual Result<void> run_dispatcher(std::string_view name, ServiceMain service_main) = 0;

  // Registers `handler` for the controls of the service `name`; it is called
  // on the dispatcher's thread (on Linux for SIGTERM and SIGINT, as Stop) and
  // kept until the dispatcher returns. Only from within `service_main`.
  virtual Result<void> register_control_handler(std::string_view name, ControlHandler handler) = 0;

  // Reports the service's status to the manager; only after the handler was
  // registered. On Linux Running is the readiness notification, Stopped the
  // stopping one, and the exit code of Stopped becomes the process's.
  virtual Result<void> report_status(const ServiceStatusReport& status) = 0;

  // --- convenience

  // The current state of the service `name`: open_service with query rights,
  // then its state; the errors of both.
  Result<std::uint32_t> query_state(std::string_view name) {
    VI_ASSIGN(service, open_service(name, service_access::query_status));
    return service->query_state();
  }
};

// The manager of this computer. Creating it contacts nothing.
std::unique_ptr<ServiceManager> system_service_manager();

}  // namespace vi::platform
