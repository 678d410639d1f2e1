// Paths in the form that the Win32 file calls take whatever their length.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vi::platform {

// The path itself when it is short; a path near or over MAX_PATH in its
// extended-length form (\\?\ or \\?\UNC\), which works at any length.
std::wstring native_path(const std::filesystem::path& path);

// The path in its extended-length form at any length: made absolute by the
// system's own rules ("." and ".." resolved, "/" turned into "\", trailing
// dots and spaces of its names dropped, as every Win32 call would read it),
// then prefixed with \\?\ (\\?\UNC\ for a share). A path in that form or a
// device path (\\.\) already is returned as it is; so is a path that cannot be
// made absolute. Names joined to the result (join_name) are then taken by
// the system exactly as they are written, trailing dots and spaces included.
std::wstring extended_path(const std::filesystem::path& path);

// `dir` (an extended path) and `name` with one "\" between them.
std::wstring join_name(std::wstring_view dir, std::wstring_view name);

}  // namespace vi::platform
