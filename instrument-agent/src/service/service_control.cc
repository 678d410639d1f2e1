#include "service/service_control.h"

#include "service/service_state.h"

namespace vi {

namespace access = platform::service_access;

Result<void> start_service(platform::ServiceManager& manager) {
  auto service = open_service(manager, access::start);
  if (!service) return fail(std::move(service.error()));
  return (*service)->start();
}

Result<void> stop_service(platform::ServiceManager& manager) {
  auto service = open_service(manager, access::stop | access::query_status);
  if (!service) return fail(std::move(service.error()));
  auto state = read_service_state(**service);
  if (!state) return fail(std::move(state.error()));
  if (*state == platform::ServiceState::stopped) return {};
  return (*service)->send_stop();
}

Result<void> uninstall_service(platform::ServiceManager& manager) {
  auto service = open_service(manager, access::remove | access::stop | access::query_status);
  if (!service) return fail(std::move(service.error()));
  auto state = read_service_state(**service);
  if (!state) return fail(std::move(state.error()));
  // Removal does not need the service stopped: the manager deletes it once
  // it has stopped.
  if (*state != platform::ServiceState::stopped) (void)(*service)->send_stop();
  return (*service)->remove();
}

}  // namespace vi
