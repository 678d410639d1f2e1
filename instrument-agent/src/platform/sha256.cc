/*
 * One-shot digest: feeds the whole buffer to a fresh Sha256, then finishes it.
 */
#include "platform/sha256.h"

namespace vi::platform {

Sha256Digest Sha256::digest(const void* data, std::size_t size) {
  Sha256 h;
  h.update(data, size);
  return h.finish();
}

}  // namespace vi::platform
