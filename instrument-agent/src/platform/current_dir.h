// The process's current folder.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace vi::platform {

// The current folder, absolute. The operating system's error, without added
// context, when it cannot be read (deleted, or beyond the account's reach).
Result<std::filesystem::path> current_dir();

}  // namespace vi::platform
