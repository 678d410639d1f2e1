// File-system services. Errors are operating-system errors with their code
// ("{system message} (os error {code})") and no added context: callers add
// the path and the operation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `target` whole with `bytes`: writes the sibling whose extension is
// replaced by "tmp-write", flushes it to disk and renames it over the target.
// Concurrent writers of one target are kept apart.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Creates `dir` and every missing parent; an existing folder is no error.
Result<void> create_directories(const std::filesystem::path& dir);

// Deletes a file.
Result<void> remove_file(const std::filesystem::path& path);

// True when an error says that a file, its folder, drive or share does not
// exist (the not-found family of the platform).
bool is_not_found(const Error& error);

}  // namespace vi::platform
