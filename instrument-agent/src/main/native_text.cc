/*
 * Converts between the platform's native argument text and the parser's std::string: one-byte
 * native characters are copied byte for byte, two-byte ones go through WTF-8.
 */
#include "main/native_text.h"

#include "base/text.h"

namespace vi {
namespace {

using NativeChar = platform::NativeString::value_type;

}  // namespace

std::string arg_from_native(const platform::NativeString& native) {
  // The branch is chosen at compile time by the native character's width, so each build keeps only
  // one conversion.
  if constexpr (sizeof(NativeChar) == 1) {
    return std::string(native.begin(), native.end());
  } else {
    return wtf8_from_utf16(std::u16string(native.begin(), native.end()));
  }
}

platform::NativeString native_from_arg(std::string_view arg) {
  if constexpr (sizeof(NativeChar) == 1) {
    return platform::NativeString(arg.begin(), arg.end());
  } else {
    std::u16string wide = utf16_from_wtf8(arg);
    return platform::NativeString(wide.begin(), wide.end());
  }
}

}  // namespace vi
