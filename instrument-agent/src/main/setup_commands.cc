#include "main/setup_commands.h"

#include "base/text.h"
#include "platform/current_dir.h"
#include "settings/token.h"

namespace vi {
namespace {

// A path whose text ends in a separator (but is more than a root).
bool ends_in_separator(const std::filesystem::path& p) { return p.has_relative_path() && !p.has_filename(); }

}  // namespace

Result<std::filesystem::path> make_absolute(std::filesystem::path path) {
  std::filesystem::path absolute;
  if (path.is_absolute()) {
    absolute = std::move(path);
  } else {
    Result<std::filesystem::path> cwd = platform::current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    absolute = *cwd / path;
  }
  // In the \\?\ form "." and ".." are ordinary names.
  if (path_to_text(absolute).starts_with("\\\\?\\")) return absolute;
  std::filesystem::path normal = absolute.lexically_normal();
  // A final "." or ".." leaves a separator that was not written.
  if (ends_in_separator(normal) && !ends_in_separator(absolute)) normal = normal.parent_path();
  return normal;
}

Result<void> cmd_unenroll(const std::filesystem::path& data_dir, Output& out) {
  if (Result<void> deleted = delete_token(token_path(data_dir)); !deleted) return deleted;
  out.print("Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
  return {};
}

}  // namespace vi
