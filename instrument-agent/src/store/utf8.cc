/*
 * Checks and converts Unicode text for the store. sequence_length classifies one UTF-8 sequence
 * using the well-formedness ranges of the Unicode standard. is_valid_utf8 and utf8_lossy walk a
 * string with it: the first stops at the first ill-formed sequence, and the second replaces each
 * maximal ill-formed prefix with U+FFFD. Paths are handled through their native form. Byte paths
 * are checked or repaired as UTF-8, while 16-bit paths are converted from UTF-16 through
 * append_utf8, strictly for path_to_utf8 and with replacement for path_to_display.
 */
#include "store/utf8.h"

#include <cstdint>
#include <type_traits>

namespace vi::store_detail {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there do not start one; `bad_len` is then the length of the maximal
// ill-formed prefix to replace by one U+FFFD.
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& bad_len) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = at(i);
  // bad_len starts at 1, so a bad lead byte, or a lead whose first continuation fails, is replaced
  // as a single unit.
  bad_len = 1;
  if (b < 0x80) return 1;
  std::size_t len;
  // lo and hi restrict only the second byte; every later byte must lie in 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are excluded because they could only begin overlong two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Text that ends mid-sequence is ill-formed; bad_len then covers the bytes accepted so far.
    if (i + k >= text.size()) return 0;
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    // Each accepted byte lengthens the ill-formed prefix, so a failure at byte k replaces bytes
    // 0..k-1 together. Example: E2 82 41 gives bad_len 2, so E2 82 becomes one U+FFFD and 41 is
    // read next as ASCII.
    bad_len = k + 1;
  }
  return len;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      // The three UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Writes the shortest UTF-8 form of one code point. Callers here pass only scalar values up to
// U+10FFFF. Example: U+00E9 gives C0|3 = C3, then 80|29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or fails when `strict`.
template <class Char>
std::optional<std::string> utf16_to_utf8(std::basic_string_view<Char> text, bool strict) {
  static_assert(sizeof(Char) == 2, "wide paths are UTF-16");
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t u = static_cast<std::uint16_t>(text[i]);
    // A high surrogate followed by a low one forms a single code point. Example: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      std::uint32_t v = static_cast<std::uint16_t>(text[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        // Skips the low half that was just consumed.
        ++i;
        continue;
      }
    }
    // Reached by a lone low surrogate, by a high surrogate not followed by a low one, or by a high
    // surrogate at the end.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return std::nullopt;
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

}  // namespace

// Unlike utf8_lossy, this stops at the first ill-formed sequence. An empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  using Char = std::filesystem::path::value_type;
  const auto& native = path.native();
  // if constexpr picks the branch from the width of the platform's path character, so only one
  // branch is compiled.
  if constexpr (sizeof(Char) == 1) {
    std::string_view bytes(reinterpret_cast<const char*>(native.data()), native.size());
    // Byte paths are only checked, not converted, so the result is the native bytes unchanged.
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  } else {
    return utf16_to_utf8(std::basic_string_view<Char>(native), true);
  }
}

std::string path_to_display(const std::filesystem::path& path) {
  using Char = std::filesystem::path::value_type;
  const auto& native = path.native();
  if constexpr (sizeof(Char) == 1) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(native.data()), native.size()));
  } else {
    // With strict false the conversion never returns nullopt, so the optional is always engaged.
    return *utf16_to_utf8(std::basic_string_view<Char>(native), false);
  }
}

}  // namespace vi::store_detail
