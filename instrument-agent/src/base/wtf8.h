// WTF-8, the generalisation of UTF-8 that also encodes an unpaired UTF-16
// surrogate (in the three-byte form that UTF-8 forbids): Windows texts that
// are not valid Unicode, such as a path, survive a trip through std::string
// unchanged. A text is valid Unicode exactly when its WTF-8 is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vi {

std::string wtf8_from_utf16(std::u16string_view text);
// Bytes that are not WTF-8 become U+FFFD.
std::u16string utf16_from_wtf8(std::string_view text);

}  // namespace vi
