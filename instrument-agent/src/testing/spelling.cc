/*
 * Makes a second path to a folder that differs from it as text. On Windows this is the folder's
 * 8.3 short form. Elsewhere it is a directory symbolic link at `link`.
 */
#include "testing/spelling.h"

#include <system_error>

#include "base/text.h"
#include "platform/env.h"
#include "platform/file_id.h"

namespace vi::testing {

Result<std::filesystem::path> other_spelling(const std::filesystem::path& folder, const std::filesystem::path& link) {
  if (platform::host_is_windows()) {
    auto short_path = platform::short_form(folder);
    if (!short_path) return fail("the file system gives " + path_to_text(folder) + " no 8.3 short name");
    return *short_path;
  }
  std::error_code ec;
  // create_directory_symlink does not replace anything, so a `link` that already exists ends up as
  // the error below.
  std::filesystem::create_directory_symlink(folder, link, ec);
  if (ec) return fail("no symbolic link at " + path_to_text(link) + ": " + ec.message());
  return link;
}

}  // namespace vi::testing
