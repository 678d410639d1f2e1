// The rename that ends a whole-file write on Windows, shared by write_atomic
// and the space reserve (Windows only).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/windows/win.h"

namespace vi::platform {

// Renames `from` over `target`, which may be open for a moment elsewhere.
Result<void> replace_target(const std::filesystem::path& from, const std::filesystem::path& target);

}  // namespace vi::platform
