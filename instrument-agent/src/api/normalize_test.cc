/*
 * Table tests for address normalization and message truncation, each case pairing an input with
 * its expected output.
 */
#include "api/normalize.h"

#include <gtest/gtest.h>

namespace vi {
namespace {

TEST(NormalizeServer, TrimsWhiteSpaceThenTrailingSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://app.example.com", "https://app.example.com"},
      {"  https://x.org///  ", "https://x.org"},
      {"\xE3\x80\x80https://x/\t\n", "https://x"},
      {"https://x/ /", "https://x/ "},
      {"///", ""},
      {"HTTPS://X/path/", "HTTPS://X/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server(c.in), c.want) << c.in;
}

TEST(TruncateMessage, CutsAtFiveHundredCharacters) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string three = "\xE6\x97\xA5";  // one character, three bytes
  // Length counts characters, not bytes: 400 three-byte characters stay whole, and 498 "a"
  // followed by ten of them keeps one before the ellipsis.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {repeat("a", 500), repeat("a", 500)},
      {repeat("a", 501), repeat("a", 499) + ellipsis},
      {repeat("a", 600), repeat("a", 499) + ellipsis},
      {repeat(three, 400), repeat(three, 400)},
      {repeat(three, 600), repeat(three, 499) + ellipsis},
      {repeat("a", 498) + repeat(three, 10), repeat("a", 498) + three + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_message(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace vi
