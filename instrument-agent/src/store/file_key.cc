#include "store/file_key.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform/random.h"

namespace vi {

namespace {

SipKey draw_secret() {
  std::array<std::byte, 16> bytes{};
  // Without the random source the keys are still sound hashes, only no
  // longer secret: someone who could plant colliding names would then also
  // need their sizes and times to match.
  ignore_error(platform::fill_random(bytes), "sound keys without it, only not secret");
  SipKey key;
  std::memcpy(&key.k0, bytes.data(), 8);
  std::memcpy(&key.k1, bytes.data() + 8, 8);
  return key;
}

const SipKey& secret() {
  static const SipKey key = draw_secret();
  return key;
}

}  // namespace

WatchKey watch_key(std::string_view watch) {
  const Hash128 h = siphash128(secret(), watch);
  return WatchKey{SipKey{h.lo, h.hi}};
}

FileKey file_key(const WatchKey& watch, std::string_view rel) { return siphash128(watch.key, rel); }

}  // namespace vi
