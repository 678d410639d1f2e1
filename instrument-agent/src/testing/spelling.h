// Another spelling of a folder, one that no comparison of path texts can tell
// is the same folder: what the agent must see through when it keeps out of
// its own data folder.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace vi::testing {

// Linux: a symbolic link at `link` to `folder`, returned. Windows: `folder`
// in its 8.3 short form (`link` is not used): Wine cannot make symbolic links
// or junctions, but gives long names a short one. An error with the reason
// when this system gives neither.
Result<std::filesystem::path> other_spelling(const std::filesystem::path& folder, const std::filesystem::path& link);

}  // namespace vi::testing
