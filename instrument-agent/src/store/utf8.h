// UTF-8 checks the queue store needs for texts that come back from the
// database file and for the path it opens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vi::store_detail {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// The path as UTF-8, or nullopt when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path as UTF-8 for messages, each invalid sequence replaced by U+FFFD.
std::string path_to_display(const std::filesystem::path& path);

}  // namespace vi::store_detail
