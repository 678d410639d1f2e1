// SipHash-2-4 with its 128-bit output: a keyed hash that nobody who lacks the
// key can steer into collisions, so values taken from outside (file names)
// may be told apart by their hashes alone. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vi {

struct SipKey {
  std::uint64_t k0 = 0;  // key bytes 0-7, little-endian
  std::uint64_t k1 = 0;  // key bytes 8-15
};

struct Hash128 {
  std::uint64_t lo = 0;  // output bytes 0-7, little-endian
  std::uint64_t hi = 0;  // output bytes 8-15
  friend auto operator<=>(const Hash128&, const Hash128&) = default;
};

Hash128 siphash128(const SipKey& key, std::string_view data);

}  // namespace vi
