#include "platform/env.h"

#include <cstdlib>

#include "base/text.h"

namespace vi::platform {

std::optional<NativeString> env_native(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return NativeString(v);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_native(name);
  if (!value) return std::nullopt;
  return repair_utf8(*value);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

bool host_is_windows() { return false; }

}  // namespace vi::platform
