/*
 * POSIX forms of the path helpers. Paths are used as given, names compare byte for byte, and the
 * absolute and real forms fall back when the system call fails.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <memory>
#include <system_error>

namespace vi::platform {

PathStyle native_path_style() { return PathStyle::Posix; }

// Linux file systems compare names byte for byte.
NativeString fold_name(NativeStringView name) { return NativeString(name); }

std::filesystem::path system_form(const std::filesystem::path& path) { return path; }

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // On failure the input comes back unchanged, and it may still be relative.
  return ec ? path : absolute;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  // realpath with a null buffer allocates the result, which std::free releases. A path that cannot
  // be resolved gives nullopt.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::filesystem::path(real.get());
}

}  // namespace vi::platform
