#include "platform/held_folder.h"

#include "platform/fs.h"

namespace vi::platform {

Result<std::string> read_file_in(const HeldFolder& folder, const std::filesystem::path& name) {
  return read_file(folder.inside() / name);
}

Result<void> write_atomic_in(const HeldFolder& folder, const std::filesystem::path& name, std::string_view bytes) {
  return write_atomic(folder.inside() / name, bytes);
}

}  // namespace vi::platform
