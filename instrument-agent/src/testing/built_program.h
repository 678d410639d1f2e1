// The programs of this build, which lie beside the test programs.
#pragma once

#include <filesystem>
#include <string>

namespace vi::testing {

// A program of the build by its name without ".exe".
std::filesystem::path built_program(const std::string& name);

}  // namespace vi::testing
