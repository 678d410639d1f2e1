// The one dispatcher of a parsed command.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "main/command_line.h"
#include "main/output.h"
#include "platform/service_manager.h"

namespace vi {

// What the handlers use of the world besides the data folder.
struct CommandContext {
  Output& out;
  platform::ServiceManager& services;
};

// Runs the handler of `command` with the data folder, as main chose it (not
// made absolute). Before a watch handler, the data folder and its logs folder
// are created; that error ends the command. Returns the handler's error
// unchanged.
Result<void> run_command(Command command, std::filesystem::path data_dir, CommandContext& context);

}  // namespace vi
