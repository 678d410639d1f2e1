#include "main/setup_commands.h"

#include "base/text.h"
#include "platform/current_dir.h"
#include "platform/env.h"
#include "settings/token.h"

namespace vi {
namespace {

using Native = std::filesystem::path::string_type;
using NativeChar = Native::value_type;

bool is_separator(NativeChar c) { return c == NativeChar('/') || (platform::host_is_windows() && c == NativeChar('\\')); }

// A Windows path that begins with two separators: \\server\share\... or the
// \\?\ form. The standard library of this toolchain does not take these for
// absolute paths.
bool is_network_or_verbatim(const Native& n) {
  return platform::host_is_windows() && n.size() >= 2 && is_separator(n[0]) && is_separator(n[1]);
}

// A path whose text ends in a separator (but is more than a root).
bool ends_in_separator(const std::filesystem::path& p) { return !p.empty() && is_separator(p.native().back()); }

// "." and ".." resolved by the text alone; ".." never climbs above the root,
// which for \\server\share is the share.
std::filesystem::path normal_form(const std::filesystem::path& absolute) {
  const Native& n = absolute.native();
  if (!is_network_or_verbatim(n)) return absolute.lexically_normal();
  // Server and share are the root; the rest is normalised below it.
  std::size_t end = 2;
  for (int component = 0; component < 2 && end < n.size(); ++component) {
    while (end < n.size() && !is_separator(n[end])) ++end;
    if (component == 0 && end < n.size()) ++end;
  }
  Native root(2, NativeChar('\\'));
  for (std::size_t i = 2; i < end; ++i) root.push_back(is_separator(n[i]) ? NativeChar('\\') : n[i]);
  if (end >= n.size()) return std::filesystem::path(root);
  std::filesystem::path rest = std::filesystem::path(n.substr(end)).lexically_normal();
  return std::filesystem::path(root + rest.native());
}

}  // namespace

Result<std::filesystem::path> make_absolute(std::filesystem::path path) {
  std::filesystem::path absolute;
  if (path.is_absolute() || is_network_or_verbatim(path.native())) {
    absolute = std::move(path);
  } else {
    Result<std::filesystem::path> cwd = platform::current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    absolute = *cwd / path;
  }
  // In the \\?\ form "." and ".." are ordinary names.
  if (path_to_text(absolute).starts_with("\\\\?\\")) return absolute;
  std::filesystem::path normal = normal_form(absolute);
  // A final "." or ".." leaves a separator that was not written.
  if (ends_in_separator(normal) && !ends_in_separator(absolute) && normal.has_relative_path()) {
    normal = std::filesystem::path(normal.native().substr(0, normal.native().size() - 1));
  }
  return normal;
}

Result<void> cmd_unenroll(const std::filesystem::path& data_dir, Output& out) {
  if (Result<void> deleted = delete_token(token_path(data_dir)); !deleted) return deleted;
  out.print("Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
  return {};
}

}  // namespace vi
