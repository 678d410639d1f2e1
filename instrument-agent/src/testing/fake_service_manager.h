// A service manager for tests: answers every query with a set result and
// remembers the names asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace vi::testing {

class FakeServiceManager final : public platform::ServiceManager {
 public:
  // The answer of a manager on which the service is not installed.
  static Result<std::uint32_t> not_installed() {
    return std::unexpected(Error::with_payload("IO error in winapi call", platform::ServiceNotOpened(1060)));
  }

  Result<std::uint32_t> query_state(std::string_view name) override {
    queried.emplace_back(name);
    return state;
  }

  Result<std::uint32_t> state = not_installed();
  std::vector<std::string> queried;
};

}  // namespace vi::testing
