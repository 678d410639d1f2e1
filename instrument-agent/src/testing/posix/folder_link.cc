/*
 * Makes folder links on Linux as plain symbolic links, which need no privilege, so there is
 * nothing for the availability check to refuse.
 */
#include "testing/folder_link.h"

#include <system_error>

namespace vi::testing {

std::optional<std::string> make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code ec;
  // The target comes first and the new link second.
  std::filesystem::create_directory_symlink(target, link, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> folder_links_unavailable(const std::filesystem::path&) { return std::nullopt; }

}  // namespace vi::testing
