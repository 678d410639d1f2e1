#include "platform/service_manager.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"

namespace vi::platform {
namespace {

// The value of `key` in "Key=value" lines, or none.
std::optional<std::string_view> show_value(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  Result<std::uint32_t> query_state(std::string_view name) override {
    std::string unit = std::string(name) + ".service";
    auto run = run_process("/usr/bin/systemctl", {"show", "-p", "LoadState", "-p", "ActiveState", unit}, {});
    if (!run) {
      auto retry = run_process("/bin/systemctl", {"show", "-p", "LoadState", "-p", "ActiveState", unit}, {});
      if (!retry) return std::unexpected(run.error().context("systemctl could not be run"));
      run = std::move(retry);
    }
    if (run->exit_code != 0) {
      std::string said(trim(repair_utf8(run->err)));
      return fail("systemctl show " + unit + " failed" + (said.empty() ? "" : ": " + said));
    }
    return unit_state_from_show(run->out, unit);
  }
};

}  // namespace

Result<std::uint32_t> unit_state_from_show(std::string_view show_output, std::string_view unit) {
  if (show_value(show_output, "LoadState") == "not-found") {
    return std::unexpected(Error::with_payload("systemd has no unit " + std::string(unit), ServiceNotOpened(0)));
  }
  auto active = show_value(show_output, "ActiveState");
  if (!active) return fail("systemctl show " + std::string(unit) + " gave no ActiveState");
  struct Mapping {
    std::string_view active;
    ServiceState state;
  };
  static constexpr Mapping kMappings[] = {
      {"active", ServiceState::running},          {"reloading", ServiceState::running},
      {"refreshing", ServiceState::running},      {"activating", ServiceState::start_pending},
      {"deactivating", ServiceState::stop_pending}, {"inactive", ServiceState::stopped},
      {"failed", ServiceState::stopped},
  };
  for (const auto& m : kMappings) {
    if (*active == m.active) return static_cast<std::uint32_t>(m.state);
  }
  return 0u;
}

std::unique_ptr<ServiceManager> system_service_manager() { return std::make_unique<SystemdServiceManager>(); }

}  // namespace vi::platform
