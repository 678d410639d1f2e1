// Command-line and environment texts in the one form the parser handles:
// std::string. On Linux that is the bytes as the system gave them; on Windows
// the UTF-16 text in WTF-8, the generalisation of UTF-8 that also encodes an
// unpaired surrogate, so that a path that is not valid Unicode survives the
// trip through the parser unchanged. A text value is valid Unicode exactly
// when its form here is valid UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/wtf8.h"
#include "platform/env.h"

namespace vi {

// The parser's form of a native text.
std::string arg_from_native(const platform::NativeString& native);

// The native text back from the parser's form (exact inverse of
// arg_from_native; on Windows, bytes that are not WTF-8 become U+FFFD).
platform::NativeString native_from_arg(std::string_view arg);

// The path named by an argument.
inline std::filesystem::path path_from_arg(std::string_view arg) { return std::filesystem::path(native_from_arg(arg)); }

}  // namespace vi
