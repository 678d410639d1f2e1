/*
 * Tests the three entry points with tables of inputs and expected outputs. They cover label lookup
 * with trimming, case folding and unknown labels, and Content-Type parsing through each fallback
 * path. They also run decode_text over byte-order marks, UTF-16, single-byte code pages, malformed
 * UTF-8 and platform-decoded encodings.
 */
#include "api/charset.h"

#include <gtest/gtest.h>

namespace vi {
namespace {

TEST(Charset, LabelsFollowTheWebTable) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"utf-8", "UTF-8"},         {" UTF8\t", "UTF-8"},          {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"utf-16", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},   {"sjis", "Shift_JIS"},          {"koi8-r", "KOI8-R"},
      {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"}, {"iso-8859-9", "windows-1254"},
      {"utf-32", ""},             {"", ""},                       {"utf 8", ""},
  };
  // Streaming the label into the expectation prints the failing input, since every row shares one
  // test.
  for (const auto& [label, encoding] : table) EXPECT_EQ(encoding_for_label(label), encoding) << label;
}

TEST(Charset, CharsetParameterOfContentType) {
  // Rows reach each early return of the parser: no slash, a name without '=', an unclosed quote,
  // DEL, and a non-ASCII byte.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"application/json", "utf-8"},
      {"application/json; charset=windows-1252", "windows-1252"},
      {"text/plain;CHARSET=\"utf-16le\"", "utf-16le"},
      {"text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {"text/plain;\tcharset=latin1", "latin1"},
      {"text/plain; charset=a; charset=b", "a"},
      {"no-slash; charset=latin1", "utf-8"},
      {"text/plain; charset", "utf-8"},
      {"text/plain; charset=\"unclosed", "utf-8"},
      {"text/plain; charset=latin1\x7f", "utf-8"},
      {"text/plain; charset=l\xc3\xa4tin1", "utf-8"},
      {"", "utf-8"},
  };
  for (const auto& [value, charset] : table) EXPECT_EQ(charset_of_content_type(value), charset) << value;
}

// name becomes the test's suffix through the lambda at the end of the suite. Each one must
// therefore be unique and use only letters, digits and underscores.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string label;
  std::string text;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Text) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_text(c.bytes, c.label), c.text);
}

// The UTF-16 cases build std::string with an explicit length because their bytes contain zeros,
// where a plain C string would end. The koi8r, windows_1251 and shift_jis cases go through
// platform::decode_legacy. Without a converter there, decode_ascii_only would give one U+FFFD per
// byte and those cases would fail.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Decode,
    ::testing::Values(
        DecodeCase{"utf8", "caf\xc3\xa9", "utf-8", "caf\xc3\xa9"},
        DecodeCase{"utf8_bom_dropped", "\xEF\xBB\xBF{}", "utf-8", "{}"},
        DecodeCase{"utf8_bom_wins", "\xEF\xBB\xBF\xc3\xa9", "windows-1252", "\xc3\xa9"},
        DecodeCase{"two_bytes_of_utf8_bom_kept", "\xEF\xBB", "utf-8", "\xEF\xBF\xBD"},
        DecodeCase{"utf16le_bom_over_utf8", std::string("\xFF\xFE{\0}\0", 6), "utf-8", "{}"},
        DecodeCase{"utf16be_bom", std::string("\xFE\xFF\0h\0i", 6), "utf-8", "hi"},
        DecodeCase{"utf16le_label", std::string("h\0i\0", 4), "utf-16", "hi"},
        DecodeCase{"utf16_surrogate_pair", std::string("\x3D\xD8\x00\xDE", 4), "utf-16le", "\xF0\x9F\x98\x80"},
        DecodeCase{"utf16_lone_surrogate", std::string("\x3D\xD8h\0", 4), "utf-16le", "\xEF\xBF\xBDh"},
        DecodeCase{"utf16_odd_byte", std::string("h\0i", 3), "utf-16le", "h\xEF\xBF\xBD"},
        DecodeCase{"windows_1252", "caf\xe9 \x80 \x81", "windows-1252", "caf\xc3\xa9 \xe2\x82\xac \xc2\x81"},
        DecodeCase{"latin1_is_1252", "\x93q\x94", "iso-8859-1", "\xe2\x80\x9cq\xe2\x80\x9d"},
        DecodeCase{"unknown_label_is_utf8", "caf\xc3\xa9", "no-such-charset", "caf\xc3\xa9"},
        DecodeCase{"bad_utf8_replaced", "a\xff" "b\xc3", "utf-8", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        DecodeCase{"utf8_maximal_subpart", "\xE2\x82" "A", "utf-8", "\xEF\xBF\xBD" "A"},
        DecodeCase{"utf8_surrogate_refused", "\xED\xA0\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"utf8_overlong_refused", "\xC0\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"replacement_encoding", "anything", "iso-2022-kr", "\xEF\xBF\xBD"},
        DecodeCase{"koi8r", "\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r",
                   "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        DecodeCase{"windows_1251", "\xcf\xf0\xe8", "cp1251", "\xd0\x9f\xd1\x80\xd0\xb8"},
        DecodeCase{"shift_jis", "\x82\xa0", "shift_jis", "\xe3\x81\x82"},
        DecodeCase{"empty", "", "utf-8", ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vi
