// SHA-256 of byte streams, computed by the platform's crypto library (which
// uses the processor's SHA extensions where it has them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vi::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 computation. Not copyable; one thread at a time.
// It cannot fail: a crypto library that cannot even start a hash ends the
// process, as running out of memory does.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);

  // The digest of everything fed so far. Call once; the object is spent after.
  Sha256Digest finish();

  // One-shot digest of a buffer.
  static Sha256Digest digest(const void* data, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vi::platform
