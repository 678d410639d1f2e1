#include "platform/paths.h"

#include <system_error>

namespace vi::platform {

PathStyle native_path_style() { return PathStyle::Posix; }

// Linux file systems compare names byte for byte.
NativeString fold_name(NativeStringView name) { return NativeString(name); }

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace vi::platform
