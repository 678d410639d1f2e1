/*
 * Computes SipHash-2-4 with a 128-bit result. A four-word state is seeded from the key, and each
 * input word goes through two rounds. Four more rounds give the low half; v1 is then altered and
 * four further rounds give the high half.
 */
#include "base/siphash.h"

#include <bit>
#include <cstring>

namespace vi {

namespace {

std::uint64_t load_le(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // Byte-swaps on big-endian hosts so that a hash depends only on the bytes and not on the host.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  std::uint64_t finish_word() {
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

Hash128 siphash128(const SipKey& key, std::string_view data) {
  State s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1, 0x6c7967656e657261ULL ^ key.k0,
          0x7465646279746573ULL ^ key.k1};
  s.v1 ^= 0xee;  // the 128-bit variant
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i));
  // The length modulo 256 goes in the top byte and the leftover bytes sit below it: 21 bytes leave
  // five after two whole words, placed in bytes 0 to 4.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
  }
  s.compress(last);
  s.v2 ^= 0xee;
  Hash128 out;
  out.lo = s.finish_word();
  s.v1 ^= 0xdd;
  out.hi = s.finish_word();
  return out;
}

}  // namespace vi
