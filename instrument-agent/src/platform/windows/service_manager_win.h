// The Service Control Manager's side that tests steer (Windows only).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace vi::platform {

// Runs a system tool to its end with its output captured (run_process in the
// program; tests record the call instead).
using ToolRunner =
    std::function<Result<ProcessOutput>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// The Service Control Manager, running the permission tool through `run_tool`.
std::unique_ptr<ServiceManager> windows_service_manager(ToolRunner run_tool);

// The system folder (GetSystemDirectoryW), where the system's own tools are.
Result<std::filesystem::path> system_folder();

}  // namespace vi::platform
