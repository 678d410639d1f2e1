#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace vi {
namespace {

// The 16 output bytes as upper-case hexadecimal, in their order.
std::string hex(const Hash128& h) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint64_t word : {h.lo, h.hi}) {
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<unsigned>((word >> (8 * i)) & 0xFF);
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

// Key 00 01 ... 0f, as in the algorithm's published vectors; the outputs
// were checked against OpenSSL's SIPHASH MAC with a 16-byte output.
TEST(SipHash128, KnownAnswers) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "A3817F04BA25A8E66DF67214C7550293"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15),
       "5493E99933B0A8117E08EC0F97CFC3D9"},
      {"run-7/sample-7123.csv", "F2506379D8EC718296D1061A5B18C53E"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(siphash128(key, c.input)), c.expected) << c.input.size() << " bytes";
}

TEST(SipHash128, TheKeyChangesEverything) {
  EXPECT_NE(siphash128(SipKey{1, 2}, "a.csv"), siphash128(SipKey{1, 3}, "a.csv"));
  EXPECT_NE(siphash128(SipKey{1, 2}, "a.csv"), siphash128(SipKey{1, 2}, "b.csv"));
  EXPECT_EQ(siphash128(SipKey{1, 2}, "a.csv"), siphash128(SipKey{1, 2}, "a.csv"));
}

}  // namespace
}  // namespace vi
