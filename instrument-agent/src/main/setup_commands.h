// Commands that set the agent up: enrolment, unenrolment and the watched
// folders; and turning a folder of the command line into an absolute path.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "main/output.h"

namespace vi {

// The absolute, lexically normal form of `path`: a relative path is joined to
// the current folder (one that begins with a separator but names no drive
// takes the current folder's drive); "." and ".." components are resolved
// by the text alone (links are not followed, nothing need exist); a trailing
// separator stays as written. A Windows path in the \\?\ form is taken as it
// is. The only error is the operating system's, when the current folder
// cannot be read, unchanged.
Result<std::filesystem::path> make_absolute(std::filesystem::path path);

// Deletes the data folder's token (a missing one is no error) and says so.
Result<void> cmd_unenroll(const std::filesystem::path& data_dir, Output& out);

}  // namespace vi
