// The logging of a process that runs the agent (`run`, `service-run`).
#pragma once

#include <filesystem>

namespace vi {

// Sets up the process's logging for an agent on `data_dir`
// (log::init_logging), with the console output when `console`. The daily
// files go to the data folder's log folder only when the folder is one that
// the agent takes: first the agent's own first step (settings/data_dir.h
// ensure_data_dirs with this process's trusted accounts). Otherwise no file
// is made or written there, nor wherever its log folder leads: the agent
// takes the same step, fails it, and its error reaches the user as every
// error of the agent does.
void start_agent_logging(const std::filesystem::path& data_dir, bool console);

}  // namespace vi
