// The data folder's "agent.lock": an agent that runs (`run`, `service-run`)
// holds it for as long as it lives, so that a second agent on the same data
// folder (a console `run` beside the service, say) ends at once instead of
// working the same queue and storing every file twice. The commands that only
// read or edit the settings and the queue take no lock.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/file_lock.h"

namespace vi {

// The lock file of a data folder.
std::filesystem::path agent_lock_path(const std::filesystem::path& data_dir);

// Takes the data folder's lock, creating the file when missing (the folder
// must exist). Released with the returned value or the process's end; the
// file is never deleted. Errors: "another agent is already running on this
// data folder ({data folder})", or "lock {path}: {os error}".
Result<platform::FileLock> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace vi
