// A service manager for tests: answers from a script and records every call.
// The service's own side works as the real dispatchers do: run_dispatcher
// calls the service main on a thread of its own and returns once it has
// returned; control() stands for the manager sending a control.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/service_manager.h"

namespace vi::testing {

class FakeServiceManager final : public platform::ServiceManager {
 public:
  // The answer of a manager on which the service is not installed.
  static Result<std::uint32_t> not_installed() {
    return std::unexpected(Error::with_payload("IO error in winapi call", platform::ServiceNotOpened(1060)));
  }

  // --- the script (set before the calls) ---------------------------------------

  // What a state query answers. An error that carries ServiceNotOpened is the
  // answer of open_service instead, as a manager without the service gives.
  Result<std::uint32_t> state = not_installed();
  // The error that a call returns, by its entry in `calls` up to the first or
  // the second blank ("report" fails every report, "report 4" the Running
  // one). "open" and "close" cannot fail: open_service fails by `state`.
  std::map<std::string, Error, std::less<>> failures;
  // Called with each status report before it is recorded, on the reporting
  // thread (to send a control at that moment, for one).
  std::function<void(const platform::ServiceStatusReport&)> on_report;

  // --- what was asked ----------------------------------------------------------

  // The service names opened, in order.
  std::vector<std::string> queried;
  // Every call in order: "open {access}", "query", "start", "stop",
  // "remove", "close", "check {account or -} {password|no-password}",
  // "prepare {account}", "create", "secure {data dir} {account}", "register {name}",
  // "report {state} {exit code}", "dispatcher {name}".
  std::vector<std::string> calls() const;
  std::optional<platform::ServiceDefinition> created;
  std::vector<std::string> secured_own;  // the names given to secure_data_dir

  // The status reports made, in order.
  std::vector<platform::ServiceStatusReport> reports() const;
  // Sends `control` to the registered handler, as the manager would; none
  // when no handler is registered.
  std::optional<std::uint32_t> control(std::uint32_t code);
  bool handler_registered() const;

  // --- ServiceManager ------------------------------------------------------------

  Result<std::unique_ptr<platform::OpenedService>> open_service(std::string_view name, std::uint32_t access) override;
  Result<void> create_service(const platform::ServiceDefinition& definition) override;
  Result<void> secure_data_dir(const platform::HeldFolder& data_dir, std::string_view account,
                               const std::vector<std::string>& own) override;
  Result<void> check_account(const std::optional<std::string>& account, bool with_password) override;
  Result<void> prepare_account(std::string_view account) override;
  Result<void> run_dispatcher(std::string_view name, platform::ServiceMain service_main) override;
  Result<void> register_control_handler(std::string_view name, platform::ControlHandler handler) override;
  Result<void> report_status(const platform::ServiceStatusReport& status) override;

  // Records a call and gives the scripted failure of its name, if any.
  Result<void> call(std::string entry);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<platform::ServiceStatusReport> reports_;
  platform::ControlHandler handler_;
};

}  // namespace vi::testing
