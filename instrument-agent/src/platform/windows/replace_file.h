// Whole-file writes on Windows, shared by write_atomic and the space
// reserve (Windows only).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/windows/win.h"

namespace vi::platform {

// Writes every byte at the file's position.
Result<void> write_all(HANDLE h, std::string_view bytes);

// Renames `from` over `target`, which may be open for a moment elsewhere.
Result<void> replace_target(const std::filesystem::path& from, const std::filesystem::path& target);

}  // namespace vi::platform
