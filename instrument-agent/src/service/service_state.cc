/*
 * Turns the service manager's numeric states into names. service_state_text opens the service for
 * status queries, reads the raw state, rejects numbers without a name, then names it.
 */
#include "service/service_state.h"

#include <array>

#include "platform/os_words.h"

namespace vi {

// The index is state − 1, so 4 gives kNames[3], "Running". Zero, and anything above 7, has no
// name.
std::optional<std::string_view> service_state_name(std::uint32_t state) {
  static constexpr std::array<std::string_view, 7> kNames{"Stopped",         "StartPending", "StopPending", "Running",
                                                          "ContinuePending", "PausePending", "Paused"};
  if (state < 1 || state > kNames.size()) return std::nullopt;
  return kNames[state - 1];
}

// Only a ServiceNotOpened failure is rewritten, keeping the manager's message but dropping its
// causes.
Result<std::unique_ptr<platform::OpenedService>> open_service(platform::ServiceManager& manager, std::uint32_t access) {
  auto service = manager.open_service(kServiceName, access);
  if (!service && service.error().find<platform::ServiceNotOpened>() != nullptr) {
    return fail(platform::service_not_installed_text(platform::host_words(), kServiceName) + ": " +
                service.error().message());
  }
  return service;
}

Result<platform::ServiceState> read_service_state(platform::OpenedService& service) {
  VI_ASSIGN(state, service.query_state());
  // The check comes before the cast, so a returned state always has a name.
  if (!service_state_name(state)) return fail("invalid service status value");
  return static_cast<platform::ServiceState>(state);
}

Result<std::string> service_state_text(platform::ServiceManager& manager) {
  VI_ASSIGN(service, open_service(manager, platform::service_access::query_status));
  VI_ASSIGN(state, read_service_state(*service));
  return std::string(*service_state_name(static_cast<std::uint32_t>(state)));
}

}  // namespace vi
