#include "platform/reached_folder.h"

#include "base/text.h"

namespace vi::platform {

std::string reached_through_text(const std::filesystem::path& folder, const std::filesystem::path& link) {
  return path_to_text(folder) + " is reached through " + path_to_text(link) + ", a link that another account owns";
}

}  // namespace vi::platform
