// Paths in the form that the Win32 file calls take whatever their length.
#pragma once

#include <filesystem>
#include <string>

namespace vi::platform {

// The path itself when it is short; a path near or over MAX_PATH in its
// extended-length form (\\?\ or \\?\UNC\), which works at any length.
std::wstring native_path(const std::filesystem::path& path);

}  // namespace vi::platform
