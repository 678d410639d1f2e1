#include "service/service_state.h"

#include <array>

namespace vi {

std::optional<std::string_view> service_state_name(std::uint32_t state) {
  static constexpr std::array<std::string_view, 7> kNames{
      "Stopped", "StartPending", "StopPending", "Running", "ContinuePending", "PausePending", "Paused"};
  if (state < 1 || state > kNames.size()) return std::nullopt;
  return kNames[state - 1];
}

Result<std::string> service_state_text(platform::ServiceManager& manager) {
  Result<std::uint32_t> state = manager.query_state(kServiceName);
  if (!state) {
    if (state.error().find<platform::ServiceNotOpened>() != nullptr) {
      return fail("the " + std::string(kServiceName) + " service is not installed (or you are not Administrator): " +
                  state.error().message());
    }
    return fail(state.error());
  }
  std::optional<std::string_view> name = service_state_name(*state);
  if (!name) return fail("invalid service status value");
  return std::string(*name);
}

}  // namespace vi
