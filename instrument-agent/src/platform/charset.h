// Legacy text encodings by the system's converters (iconv on Linux, the
// Windows code pages elsewhere).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vi::platform {

// Decodes `bytes` in the encoding with this canonical web name (such as
// "windows-1251", "Shift_JIS", "KOI8-R") into UTF-8, each malformed sequence
// becoming U+FFFD. nullopt when the system has no converter for it.
// Thread-safe.
std::optional<std::string> decode_legacy(std::string_view encoding, std::string_view bytes);

}  // namespace vi::platform
