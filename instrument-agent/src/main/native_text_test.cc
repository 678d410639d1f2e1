/*
 * Tests the WTF-8 helpers and the native text conversions, using texts that are not valid Unicode.
 */
#include "main/native_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vi {
namespace {

TEST(Wtf8, RoundTripsEveryUtf16TextAndMarksOnlyUnpairedSurrogatesInvalid) {
  struct Case {
    std::u16string utf16;
    std::string wtf8;
    bool valid_unicode;
  } cases[] = {
      {u"", "", true},
      {u"C:\\Daten\\\u00C4rger", "C:\\Daten\\\xC3\x84rger", true},
      {u"\U0001F600x", "\xF0\x9F\x98\x80x", true},
      {std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xED\xA0\x80" "b", false},
      {std::u16string{char16_t(0xDC00)}, "\xED\xB0\x80", false},
      {std::u16string{char16_t(0xDFFF), char16_t(0xD83D)}, "\xED\xBF\xBF\xED\xA0\xBD", false},  // reversed pair
      {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80", true},
  };
  // Each case must encode to its bytes, decode back to the same UTF-16 and count as valid UTF-8
  // only without an unpaired surrogate. For example, the pair D83D DE00 gives the same four bytes
  // as U+1F600, while a lone D800 gives bytes is_valid_utf8 rejects.
  for (const auto& c : cases) {
    std::string encoded = wtf8_from_utf16(c.utf16);
    EXPECT_EQ(encoded, c.wtf8);
    EXPECT_EQ(utf16_from_wtf8(encoded), c.utf16);
    EXPECT_EQ(is_valid_utf8(encoded), c.valid_unicode);
  }
  // Bytes that are not WTF-8 at all decode as U+FFFD.
  EXPECT_EQ(utf16_from_wtf8("a\xFF" "b"), u"a\uFFFDb");
}

TEST(NativeText, ArgumentsAndPathsSurviveUnchanged) {
  using Native = platform::NativeString;
  // Builds a native string from raw code units, so the test can hold values that are not valid
  // text in either encoding.
  auto make = [](std::initializer_list<unsigned> units) {
    Native n;
    for (unsigned u : units) n.push_back(static_cast<Native::value_type>(u));
    return n;
  };
  // Linux: bytes that are not UTF-8; Windows: an unpaired surrogate.
  const Native native = sizeof(Native::value_type) == 1 ? make({'/', 'd', '/', 0xFF, 0xC3, 0x84})
                                                        : make({'C', ':', 0xD800, 0xC4});
  // The native value is invalid on both platforms, so its parser form must be invalid UTF-8 and
  // still convert back to identical units.
  std::string arg = arg_from_native(native);
  EXPECT_FALSE(is_valid_utf8(arg));
  EXPECT_EQ(native_from_arg(arg), native);
  EXPECT_EQ(path_from_arg(arg).native(), native);
  EXPECT_EQ(path_to_text(path_from_arg("/data/\xC3\xA9t\xC3\xA9")), "/data/\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace vi
