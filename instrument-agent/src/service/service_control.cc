#include "service/service_control.h"

#include "service/service_state.h"

namespace vi {

namespace access = platform::service_access;

Result<void> start_service(platform::ServiceManager& manager) {
  VI_ASSIGN(service, open_service(manager, access::start));
  return service->start();
}

Result<void> stop_service(platform::ServiceManager& manager) {
  VI_ASSIGN(service, open_service(manager, access::stop | access::query_status));
  VI_ASSIGN(state, read_service_state(*service));
  if (state == platform::ServiceState::stopped) return {};
  return service->send_stop();
}

Result<std::optional<std::filesystem::path>> uninstall_service(platform::ServiceManager& manager) {
  VI_ASSIGN(service,
            open_service(manager, access::remove | access::stop | access::query_status | access::query_config));
  VI_ASSIGN(state, read_service_state(*service));
  // Read before the registration is gone.
  std::optional<std::filesystem::path> data_dir = service->data_dir();
  // Removal does not need the service stopped: the manager deletes it once
  // it has stopped.
  if (state != platform::ServiceState::stopped) {
    ignore_error(service->send_stop(), "the removal goes ahead whether or not the service takes the stop");
  }
  VI_TRY(service->remove());
  return data_dir;
}

}  // namespace vi
