// Replacing a file whole inside a folder held open (Linux only): the one way
// of platform/fs.h write_atomic and platform/held_folder.h write_atomic_in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

// Replaces the file `name` in the folder open as `dir` with `bytes` by way of
// its temporary sibling `temp` in the same folder, as platform/fs.h
// write_atomic says; when root writes into a folder of another account, the
// new file is that account's. `shown` is the temporary sibling's path for the
// errors about its place ("{shown}: not a regular file", "{shown}: File
// exists (os error 17)"). Errors: otherwise the system's, without context.
Result<void> write_atomic_at(int dir, const std::string& name, const std::string& temp,
                             const std::filesystem::path& shown, std::string_view bytes);

}  // namespace vi::platform
