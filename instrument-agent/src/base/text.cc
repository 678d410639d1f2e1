/*
 * Converts, checks and escapes Unicode text held as UTF-8. One strict validator, utf8_sequence,
 * underlies decoding, repair and checking. The invalid length it reports lets repair emit one
 * U+FFFD per maximal invalid subpart, while decode_utf8 skips a single byte. Character properties
 * come from utf8proc's category, case and boundary tables, plus small hand-written lists. The path
 * helpers choose the narrow or UTF-16 branch at compile time from the platform's path character
 * type. escape_controls, append_escaped_controls and quoted_form all go through append_escaped and
 * differ only in its literal and keep_tabs flags.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vi {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the run of ASCII bytes that `s` begins with: most names and
// paths are ASCII throughout, and a scan converts every one of them.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  // Tests eight bytes per step; a set top bit in any of them stops the word loop, and the byte
  // loop below finds which byte it was. For ten ASCII bytes followed by 0xC3, the word loop covers
  // bytes 0 to 7, and the byte loop passes 8 and 9 and returns 10.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // memcpy avoids an unaligned read; byte order does not matter, since the mask tests every byte
    // alike.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there do
// not start one; `bad` receives the length of the maximal invalid subpart.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  // A lone continuation byte, C0, C1 or F5 to FF as a lead is one invalid byte on its own.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are refused as leads because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte's range narrows. After E0 it must be A0 to BF (no overlong form), after
    // ED 80 to 9F (no surrogates), after F0 90 to BF, and after F4 80 to 8F (nothing above
    // U+10FFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text that ends mid-sequence makes the whole tail one invalid subpart. F0 9F 98 at the end
    // gives bad 3 and a single U+FFFD.
    if (pos + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char b = byte(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // An out-of-range byte ends the subpart before it. For E0 80, k is 1 and 80 is below A0, so
    // bad is 1; repair replaces E0, then restarts at 80, which fails as a lead, giving two
    // replacements.
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_case_ignorable(char32_t c) {
  // These are case-ignorable through their word-break class rather than their category; the second
  // switch adds the marks, format characters, modifier letters and modifier symbols.
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

bool is_cased(char32_t c) {
  auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  // Cased letters and symbols that have no other case, so no mapping shows
  // them (the ordinal indicators, squared and circled Latin capitals); the
  // cased modifier letters are case-ignorable and never asked about.
  if (c == 0xAA || c == 0xBA || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
      (c >= 0x1F170 && c <= 0x1F189)) {
    return true;
  }
  // Catches characters outside Lu, Ll and Lt that still change under a case mapping.
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Whether, walking from a position in the given direction past case-ignorable
// characters, the first other character is cased.
bool cased_after_ignorables(std::string_view s, std::size_t pos, bool forward) {
  if (forward) {
    while (pos < s.size()) {
      // decode_utf8 advances pos, so the loop always reaches the end of the text.
      char32_t c = decode_utf8(s, pos);
      if (!is_case_ignorable(c)) return is_cased(c);
    }
    return false;
  }
  while (pos > 0) {
    // Backs up over continuation bytes to the lead of the previous character; a stray continuation
    // byte with no lead decodes as U+FFFD.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t c = decode_utf8(s, p);
    pos = start;
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

bool is_printable(char32_t c) {
  // The space is the one separator kept, since the ZS case below would reject it.
  if (c == ' ') return true;
  auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      break;
  }
  // Grapheme extenders (combining marks and the like) are escaped too, since
  // they would otherwise merge with the quote or backslash before them.
  bool emoji_modifier = c >= 0x1F3FB && c <= 0x1F3FF;
  // Modifiers U+1F3FB to U+1F3FF stay printable whatever their boundary class.
  return emoji_modifier || utf8proc_get_property(cp)->boundclass != UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  std::size_t bad;
  std::size_t n = utf8_sequence(text, pos, bad);
  // An invalid start costs exactly one byte. F0 9F 98 thus decodes as three U+FFFD here, but
  // repair_utf8 gives one.
  if (n == 0) {
    pos += 1;
    return kReplacement;
  }
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  char32_t c;
  switch (n) {
    case 1: c = b(0); break;
    // For C3 A9, this is (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += n;
  return c;
}

// The byte count follows the value's range; U+FFFD, below 0x10000, becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    if (!is_unicode_space(decode_utf8(text, p))) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The backward scan stops at begin, so it never reaches bytes already trimmed from the front.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t c = decode_utf8(text, p);
    // If the bytes from start do not decode as one character ending exactly at end (a stray
    // continuation byte), trimming stops rather than cut into them.
    if (p != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (c < 0x80) {
      // ASCII capitals are lowered by adding 32, with no table lookup.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x0130) {
      // The one unconditional lower-case mapping to two characters.
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      // The final form applies when a cased character comes before it, past ignorables, and none
      // comes after. For ΑΣ followed by a full stop, Α precedes, the full stop is ignorable and
      // nothing follows, so it becomes ς. For Σ alone nothing precedes, so it becomes σ.
      bool final_sigma = cased_after_ignorables(text, start, false) && !cased_after_ignorables(text, pos, true);
      append_utf8(out, final_sigma ? 0x03C2 : 0x03C3);
    } else {
      // Invalid bytes reach here as U+FFFD, which maps to itself.
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string repair_utf8(std::string_view bytes) {
  std::size_t pos = ascii_prefix(bytes);
  // All-ASCII input is copied back without any decoding.
  if (pos == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, pos));
  while (pos < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_sequence(bytes, pos, bad);
    if (n == 0) {
      append_utf8(out, kReplacement);
      // Skipping bad bytes gives one U+FFFD per maximal subpart. ED A0 80 gives three: A0 is
      // outside ED's 80 to 9F, and A0 and 80 each fail as leads.
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = ascii_prefix(bytes);
  while (pos < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_sequence(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For D83D DE00, this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos);
    if (c >= 0x10000) {
      // 0x1F600 minus 0x10000 is 0xF600, which splits into 0xD800 + 0x3D and 0xDC00 + 0x200.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {
using NativeChar = std::filesystem::path::value_type;

template <class C>
std::u16string_view as_utf16(std::basic_string_view<C> native) {
  if constexpr (sizeof(C) == sizeof(char16_t)) {
    return {reinterpret_cast<const char16_t*>(native.data()), native.size()};
  } else {
    // The empty view is never used, since the char branches of the templates below do not call
    // as_utf16.
    return {};
  }
}

// No unpaired surrogate.
bool is_valid_utf16(std::u16string_view w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    char16_t u = w[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Templates, so that only the platform's own branch is compiled.
template <class C>
std::string text_of(std::basic_string_view<C> native) {
  if constexpr (std::is_same_v<C, char>) {
    return repair_utf8(native);
  } else {
    return utf16_to_utf8(as_utf16(native));
  }
}

template <class C>
bool valid_native(std::basic_string_view<C> native) {
  if constexpr (std::is_same_v<C, char>) {
    return is_valid_utf8(native);
  } else {
    return is_valid_utf16(as_utf16(native));
  }
}

template <class C>
std::optional<std::string> native_to_utf8(std::basic_string_view<C> native) {
  if constexpr (std::is_same_v<C, char>) {
    // Refuses rather than repairs, so a caller learns whether the path is valid Unicode
    // throughout.
    if (!is_valid_utf8(native)) return std::nullopt;
    return std::string(native);
  } else {
    std::u16string_view w = as_utf16(native);
    if (!is_valid_utf16(w)) return std::nullopt;
    return utf16_to_utf8(w);
  }
}
}  // namespace

std::string path_to_text(const std::filesystem::path& path) {
  return text_of(std::basic_string_view<NativeChar>(path.native()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  return native_to_utf8(std::basic_string_view<NativeChar>(path.native()));
}

std::string native_to_text(std::basic_string_view<NativeChar> native) { return text_of(native); }

bool is_valid_text(std::basic_string_view<NativeChar> native) { return valid_native(native); }

std::filesystem::path path_from_text(std::string_view text) {
  if constexpr (std::is_same_v<NativeChar, char>) {
    return std::filesystem::path(std::string(text));
  } else {
    // Invalid UTF-8 arrives here as one U+FFFD per bad byte, and the units are then copied one by
    // one into the native string type.
    std::u16string w = utf8_to_utf16(text);
    return std::filesystem::path(std::basic_string<NativeChar>(w.begin(), w.end()));
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    // Counts every byte that is not 10xxxxxx, so each character counts once in valid UTF-8. The
    // bytes a, é, 日 and 😀 take 1, 2, 3 and 4 bytes but count as 4.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

// The one escaper of texts from outside. Control characters (C0, DEL, C1)
// become \t \r \n \0 or \u{hex}, a tab only unless `keep_tabs`; with
// `literal` also the quotation mark and the backslash, and every other
// character that is not printable. Whatever is not valid UTF-8 becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool literal, bool keep_tabs = false) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    switch (c) {
      // continue moves on to the next character of the while loop, past the generic path below.
      case '\t': out += keep_tabs ? "\t" : "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      // Outside literal mode the quote and the backslash stay as they are, so a Windows path keeps
      // its look.
      case '"':
      case '\\':
        if (literal) out += '\\';
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // Without literal, every non-control character is kept. With literal, ASCII 0x20 to 0x7E is
    // kept directly and anything else only when is_printable allows it.
    if (!control && (c < 0x7F || !literal || is_printable(c))) {
      append_utf8(out, c);
      continue;
    }
    char buf[16];
    int n = 0;
    for (char32_t v = c;; v >>= 4) {
      buf[n++] = "0123456789abcdef"[v & 0xF];
      if (v < 16) break;
    }
    out += "\\u{";
    while (n > 0) out += buf[--n];
    out += '}';
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

void append_escaped_controls(std::string& out, std::string_view text, bool keep_tabs) {
  append_escaped(out, text, false, keep_tabs);
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace vi
