#include "platform/current_dir.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace vi::platform {

Result<std::filesystem::path> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return std::filesystem::path(buf);
    }
    if (errno != ERANGE) return std::unexpected(last_os_error());
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vi::platform
