// Small text rules of the server API client.
#pragma once

#include <string>
#include <string_view>

namespace vi {

// The server address trimmed of Unicode white space at both ends, then
// stripped of every trailing "/". Nothing else is changed or checked.
std::string normalize_server(std::string_view server);

// At most 500 characters (Unicode scalar values): a longer text becomes its
// first 499 characters followed by U+2026.
std::string truncate_message(std::string_view message);

}  // namespace vi
