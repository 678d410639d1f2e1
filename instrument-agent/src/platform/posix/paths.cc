#include "platform/paths.h"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

namespace vi::platform {

PathStyle native_path_style() { return PathStyle::Posix; }

// Linux file systems compare names byte for byte.
NativeString fold_name(NativeStringView name) { return NativeString(name); }

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = absolute_path(path);
  std::filesystem::path existing = absolute;
  std::vector<std::filesystem::path> rest;  // the names below it, last first
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr), &std::free);
    if (real) {
      std::filesystem::path resolved(real.get());
      for (auto name = rest.rbegin(); name != rest.rend(); ++name) resolved /= *name;
      return resolved.lexically_normal();
    }
    std::filesystem::path parent = existing.parent_path();
    if (parent.empty() || parent == existing) return absolute.lexically_normal();
    rest.push_back(existing.filename());
    existing = std::move(parent);
  }
}

}  // namespace vi::platform
