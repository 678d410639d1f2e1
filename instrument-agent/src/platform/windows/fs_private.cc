#include "platform/fs.h"

namespace vi::platform {

// Who may read a file on Windows follows the access rules of its folder (the
// data folder is restricted to the agent's account and administrators).
Result<void> write_atomic_private(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes);
}

}  // namespace vi::platform
