/*
 * Maps web encoding labels to canonical encoding names, pulls the charset parameter out of a
 * Content-Type value, and turns body bytes into UTF-8 text. charset_of_content_type returns the
 * parameter as written, neither lowered nor looked up. decode_text does that lookup itself through
 * encoding_for_label, so the parameter can be passed straight in as its label. decode_text then
 * lets a byte-order mark override the label. It hands UTF-16, windows-1252 and x-user-defined to
 * the decoders here, other names to platform::decode_legacy, and falls back to decode_ascii_only.
 * All tables are constexpr, so no mutable state is shared.
 */
#include "api/charset.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"
#include "platform/charset.h"

namespace vi {

namespace {

// One row of the label table. label is lowercase with no surrounding whitespace, because
// encoding_for_label lowers and trims its input before comparing. encoding is the canonical name
// that decode_text dispatches on.
struct LabelEntry {
  std::string_view label;
  std::string_view encoding;
};

// The web's encoding labels, sorted by label for binary search.
constexpr LabelEntry kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// Checked at compile time so that the lower_bound in encoding_for_label stays correct. A row
// inserted out of byte-wise order, such as "latin1" before "l9", stops the build instead of making
// lookups miss.
static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const LabelEntry& a, const LabelEntry& b) { return a.label < b.label; }));

// windows-1252 bytes 0x80 to 0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The UTF-8 bytes of U+FFFD, appended once for each malformed unit or trailing fragment.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads two bytes per code unit in the given byte order and rebuilds surrogate pairs. For example,
// little-endian 3D D8 00 DE gives lead 0xD83D and trail 0xDE00, so 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  char16_t lead = 0;  // a high surrogate waiting for its pair; 0 for none
  std::size_t i = 0;
  // Testing i + 1 < size keeps an empty input from underflowing. An odd last byte is left unread
  // and is handled after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t unit = big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      // A lead not followed by a trail yields U+FFFD, and the current unit is then decoded on its
      // own below. So lead D83D followed by 'h' gives U+FFFD and then 'h'.
      out += kReplacement;
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A trail surrogate with no lead before it.
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  // A lead surrogate still pending at the end, or one unpaired final byte (i stops one short),
  // adds a U+FFFD. Both together still add only one.
  if (lead != 0 || i < bytes.size()) out += kReplacement;
  return out;
}

// Only bytes 0x80 to 0x9F go through the table, at index c - 0x80, so 0x80 is index 0. Every other
// byte is passed to append_utf8 as the code point of equal value, and 0x81 stays 0x0081, as the
// tests expect.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x80 && c <= 0x9F) {
      append_utf8(out, kWindows1252High[c - 0x80]);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  // ASCII passes through. Each byte from 0x80 up is shifted into a fixed block: 0x80 becomes
  // U+F780 and 0xFF becomes U+F7FF.
  for (unsigned char c : bytes) append_utf8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
  return out;
}

// What is left when the system has no converter: ASCII as is, the rest U+FFFD.
std::string decode_ascii_only(std::string_view bytes) {
  // Reached only when platform::decode_legacy returns nothing for the encoding. Each non-ASCII
  // byte becomes its own U+FFFD.
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += kReplacement;
    }
  }
  return out;
}

// Token characters for the Content-Type parser: digits, letters and the listed symbols. OR-ing
// 0x20 folds 'A'..'Z' onto 'a'..'z', so one range check covers both cases.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Lowers only 'A'..'Z'. The result does not depend on locale, and non-ASCII bytes pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Trims ASCII whitespace from both ends, lowers the rest and binary-searches kLabels. Inner
// whitespace is kept, so "utf 8" misses. An empty or unknown label returns an empty view. A hit
// returns a view into the static table, which stays valid for the whole program.
std::string_view encoding_for_label(std::string_view label) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && is_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ws(label.back())) label.remove_suffix(1);
  std::string key(label);
  std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
  // lower_bound finds the first row not less than key. That row may be a greater label or end(),
  // so the equality check that follows decides whether it is an exact match.
  const auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                                   [](const LabelEntry& e, const std::string& k) { return e.label < k; });
  if (it == std::end(kLabels) || it->label != key) return {};
  return it->encoding;
}

// Parses type/subtype followed by ';'-separated name=value pairs. Spaces and tabs are allowed
// around ';' but not around '='. Any deviation returns the fallback for the whole value, not just
// for the bad parameter.
std::string charset_of_content_type(std::string_view value) {
  const std::string fallback = "utf-8";
  // Rejects the value outright if any byte is DEL, non-ASCII, or a control character other than
  // tab.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return fallback;
  }
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < value.size() && is_token_char(static_cast<unsigned char>(value[i]))) ++i;
    return value.substr(start, i - start);
  };
  skip_ws();
  // token() advances i as a side effect, so the short-circuit order matters. The type must be
  // non-empty and followed directly by '/'.
  if (token().empty() || i >= value.size() || value[i] != '/') return fallback;
  ++i;
  if (token().empty()) return fallback;
  std::optional<std::string> charset;
  for (;;) {
    skip_ws();
    if (i >= value.size()) break;
    if (value[i] != ';') return fallback;
    ++i;
    skip_ws();
    // A trailing ';' with nothing after it ends parsing without error.
    if (i >= value.size()) break;
    const std::string_view name = token();
    // A name with no '=' fails the whole value, so "text/plain; charset" yields the fallback.
    if (name.empty() || i >= value.size() || value[i] != '=') return fallback;
    ++i;
    std::string param;
    // In a quoted value, a backslash takes the next byte literally, and a backslash as the last
    // byte is kept as itself. An empty quoted value is accepted and yields an empty charset, which
    // decode_text treats as an unknown label.
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        const char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < value.size()) {
          param += value[i++];
        } else {
          param += c;
        }
      }
      // Reached when the value ends before a closing quote.
      if (!closed) return fallback;
    } else {
      param = std::string(token());
      if (param.empty()) return fallback;
    }
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    // Names compare case-insensitively. Only the first charset parameter is kept, so "charset=a;
    // charset=b" gives "a", but every later parameter must still parse.
    if (lowered == "charset" && !charset) charset = std::move(param);
  }
  return charset ? *charset : fallback;
}

std::string decode_text(std::string_view bytes, std::string_view label) {
  std::string_view encoding = encoding_for_label(label);
  if (encoding.empty()) encoding = "UTF-8";
  // The mark is checked after the label lookup so that it overrides any label. UTF-8's three-byte
  // mark is tested first, then the two UTF-16 marks. A two-byte prefix EF BB is not a mark and is
  // left for the decoder.
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (encoding == "UTF-8") return repair_utf8(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // The replacement encoding turns any non-empty body into one U+FFFD and an empty body into empty
  // text.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  // Every other name goes to platform::decode_legacy, and its result is passed through repair_utf8
  // before being returned.
  if (auto text = platform::decode_legacy(encoding, bytes)) return repair_utf8(*text);
  return decode_ascii_only(bytes);
}

}  // namespace vi
