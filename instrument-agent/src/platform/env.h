// Environment variables, as the platform stores them (wide on Windows).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vi::platform {

// The platform's own string type for paths and environment values.
using NativeString = std::filesystem::path::string_type;

// The value of the variable `name` (ASCII), unchanged; nullopt when unset.
// A variable set to the empty text gives an empty string.
std::optional<NativeString> env_native(std::string_view name);

// The value of `name` as UTF-8 text, with U+FFFD in place of what is not
// valid (bytes that are not UTF-8, unpaired UTF-16 surrogates); nullopt when
// unset.
std::optional<std::string> env_text(std::string_view name);

// Sets or removes a variable of this process. Not safe while other threads
// read the environment; meant for start-up and tests.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// True on the Windows build.
bool host_is_windows();

}  // namespace vi::platform
