#include "testing/built_program.h"

#include "platform/env.h"
#include "platform/process.h"

namespace vi::testing {

std::filesystem::path built_program(const std::string& name) {
  auto self = platform::current_executable();
  std::filesystem::path folder = self ? self->parent_path() : std::filesystem::path();
  return folder / (name + (platform::host_is_windows() ? ".exe" : ""));
}

}  // namespace vi::testing
