// Opening the program's own files on Windows as on Linux: a folder in a
// file's place (which CreateFileW refuses with "access denied", a puzzling
// message) and anything that is not a disk file (a device, a pipe) are
// refused with kNotRegularFile (platform/fs.h).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/windows/handle.h"
#include "platform/windows/win.h"

namespace vi::platform {

// True when `path` names a folder (following links).
bool is_folder(const std::filesystem::path& path);

// CreateFileW with these arguments and a handle that no child inherits: the
// handle of a regular file, kNotRegularFile, or the system's error (with its
// code, so that a caller may retry a sharing violation).
Result<Handle> open_regular(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                            DWORD flags);

// Reads from the handle's position to the end. Errors: the system's, without
// context.
Result<std::string> read_all(HANDLE h);

}  // namespace vi::platform
