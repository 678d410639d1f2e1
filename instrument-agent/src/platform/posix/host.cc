#include "platform/host.h"

#include <unistd.h>

#include <array>

#include "base/text.h"

namespace vi::platform {

std::string machine_name() {
  // Linux limits host names to 64 bytes; the larger buffer leaves room for
  // other systems and for the terminating NUL, which gethostname may omit
  // when it truncates.
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  buffer.back() = '\0';
  return repair_utf8(std::string_view(buffer.data()));
}

std::string_view os_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-x86";
#else
  return "linux-unknown";
#endif
}

}  // namespace vi::platform
