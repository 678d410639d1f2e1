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
  Native native;
  if constexpr (sizeof(Native::value_type) == 1) {
    native = Native("/d/\xFF\xC3\x84");  // not UTF-8: kept as bytes
  } else {
    native = Native{Native::value_type('C'), Native::value_type(':'), Native::value_type(0xD800),
                    Native::value_type(0xC4)};
  }
  std::string arg = arg_from_native(native);
  EXPECT_FALSE(is_valid_utf8(arg));
  EXPECT_EQ(native_from_arg(arg), native);
  EXPECT_EQ(path_from_arg(arg).native(), native);
  EXPECT_EQ(path_to_text(path_from_arg("/data/\xC3\xA9t\xC3\xA9")), "/data/\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace vi
