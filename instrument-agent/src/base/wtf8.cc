/*
 * Converts between UTF-16 and WTF-8. Paired surrogates and all other code points go through the
 * shared UTF-8 helpers, and only a lone surrogate takes the hand-written three-byte path in each
 * direction.
 */
#include "base/wtf8.h"

#include "base/text.h"

namespace vi {

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // The i + 1 bound leaves a high surrogate at the end unpaired instead of reading past the
    // text.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      // An unpaired surrogate: the three-byte form that UTF-8 forbids.
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    // A surrogate's three-byte form, which decode_utf8 would refuse.
    if (byte(0) == 0xED && pos + 2 < text.size() && byte(1) >= 0xA0 && byte(1) <= 0xBF && (byte(2) & 0xC0) == 0x80) {
      // ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
      out += static_cast<char16_t>(0xD000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
      pos += 3;
      continue;
    }
    char32_t c = decode_utf8(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      // 0x1F600 minus 0x10000 is 0xF600, which gives 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 =
      // DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace vi
