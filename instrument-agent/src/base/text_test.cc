#include "base/text.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vi {
namespace {

struct Case {
  const char* input;
  const char* want;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 a b\xC2\xA0\n", "a b"},               // U+3000 ... U+00A0
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},           // U+200B is not white space
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},                  // U+2028, U+202F
      {"\xC2\x85y\x0B", "y"},                               // U+0085, vertical tab
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.want) << c.input;
}

TEST(Text, LowerCaseIsTheFullUnicodeMapping) {
  const Case cases[] = {
      {"C:\\Data", "c:\\data"},
      {"\xC3\x80\xC3\x89\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xBE"},           // ÀÉÞ
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                            // İ becomes i + U+0307
      {"\xCE\xA3", "\xCF\x83"},                                            // Σ alone
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},           // ΣΑΣ: final sigma at the end
      {"\xCE\x91\xCE\xA3 B", "\xCE\xB1\xCF\x82 b"},                       // ΑΣ B: final before a space
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                         // a full stop is case-ignorable
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},         // a cased letter after the apostrophe
      {"/\xCE\xA3/", "/\xCF\x83/"},                                        // nothing cased before it
      {"\xE2\x84\xAA", "k"},                                               // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                           // Deseret capital long I
      {"\xC2\xAA\xCE\xA3", "\xC2\xAA\xCF\x82"},                           // ª: cased, though it has no other case
      {"\xF0\x9F\x84\xB0\xCE\xA3", "\xF0\x9F\x84\xB0\xCF\x82"},               // squared capital A: cased too
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.want) << c.input;
}

TEST(Text, RepairReplacesEachMaximalInvalidSubsequence) {
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                       // cut-off 4-byte sequence: one
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong lead: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Runs of ASCII are passed over eight bytes at a time: faults just
      // after, inside and at the end of such runs.
      {"run-0001/sample-00001.csv", "run-0001/sample-00001.csv"},
      {"01234567\xFF", "01234567\xEF\xBF\xBD"},
      {"0123456\xC3\xA9" "89abcdef", "0123456\xC3\xA9" "89abcdef"},
      {"0123456789abcdef\xC3", "0123456789abcdef\xEF\xBF\xBD"},
      {"0123456789\x80" "abcdefghij", "0123456789\xEF\xBF\xBD" "abcdefghij"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.input), c.want) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), std::string(c.input) == c.want) << c.input;
  }
}

TEST(Text, Utf16UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16_to_utf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16_to_utf8(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(u"\xD83D\xDE00\x00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80\xC3\xA9"), u"\xD83D\xDE00\x00E9");
}

TEST(Text, PathsAsText) {
  using Native = std::filesystem::path::value_type;
  EXPECT_EQ(path_to_text(path_from_text("dir/\xC3\xA9t\xC3\xA9")), "dir/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(path_to_utf8(path_from_text("x\xF0\x9F\x98\x80")), "x\xF0\x9F\x98\x80");
  // an invalid unit of the platform's own kind: a stray byte, or an unpaired surrogate
  const Native stray = sizeof(Native) == 1 ? Native(0xFF) : Native(0xD800);
  std::basic_string<Native> bad = {Native('a'), stray, Native('b')};
  EXPECT_EQ(path_to_text(std::filesystem::path(bad)), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(path_to_utf8(std::filesystem::path(bad)).has_value());
  EXPECT_FALSE(is_valid_text(bad));
  EXPECT_EQ(native_to_text(bad), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(is_valid_text(path_from_text("x\xF0\x9F\x98\x80").native()));
}

TEST(Text, QuotedFormEscapesLikeADebugString) {
  const Case cases[] = {
      {"https://x", "\"https://x\""},
      {"a\"b\\c\t\r\n", "\"a\\\"b\\\\c\\t\\r\\n\""},
      {" lead", "\" lead\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"\xC3\xA9\xE6\x97\xA5", "\"\xC3\xA9\xE6\x97\xA5\""},        // printable non-ASCII stays
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                            // format character
      {"\xC2\xA0", "\"\\u{a0}\""},                                  // separator other than space
      {"e\xCC\x81", "\"e\\u{301}\""},                               // combining mark
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.input), c.want) << c.input;
  EXPECT_EQ(quoted_form(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

// Texts from outside printed on the console: nothing in them splits the
// line or reaches the terminal as a control sequence, and the rest shows as
// it came.
TEST(Text, EscapeControlsLeavesNoControlCharacter) {
  const Case cases[] = {
      {"Lab 1 \xC3\x84rger", "Lab 1 \xC3\x84rger"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\x7f\xC2\x80\xC2\x9b" "1m\xC2\x9f", "\\u{7f}\\u{80}\\u{9b}1m\\u{9f}"},
      {"C:\\Export\\\"x\"", "C:\\Export\\\"x\""},       // backslashes and quotes as they are
      {"\xC2\xA0\xE2\x80\xA8\xE2\x80\x8B", "\xC2\xA0\xE2\x80\xA8\xE2\x80\x8B"},  // not controls
      {"\x9b" "2J \xFF", "\xEF\xBF\xBD" "2J \xEF\xBF\xBD"},  // a lone byte of 8-bit CSI is no character
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string once = escape_controls(c.input);
    EXPECT_EQ(once, c.want) << c.input;
    EXPECT_EQ(escape_controls(once), once) << "escaping again changes nothing: " << c.input;
  }
  EXPECT_EQ(escape_controls(std::string_view("a\0b", 3)), "a\\0b");
}

TEST(Text, CountsScalarValues) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace vi
