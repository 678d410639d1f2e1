/*
 * SHA-256 hashing through Windows BCrypt: one algorithm provider per process, opened on first use,
 * and a hash handle per object, created by the constructor, fed by update and read out by finish.
 * Any BCrypt failure prints its status and aborts the process, so no method returns an error.
 */
#include "platform/sha256.h"

#include "platform/windows/win.h"
// after windows.h
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace vi::platform {

namespace {

// Printed as eight hex digits of the NTSTATUS, then abort: callers never see a failed hash.
[[noreturn]] void crypto_failure(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "fatal: SHA-256 (%s) failed in BCrypt: 0x%08lx\n", what, static_cast<unsigned long>(status));
  std::abort();
}

// The algorithm provider is opened once and kept for the life of the process;
// two first uses that race open it once (static initialisation is serialised).
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    // Negative NTSTATUS values are errors.
    if (st < 0) crypto_failure("open provider", st);
    return h;
  }();
  return handle;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS st = BCryptCreateHash(provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (st < 0) crypto_failure("create", st);
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, std::size_t size) {
  // The const is cast away only because BCryptHashData's input parameter is not const.
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 0x40000000 bytes:
    // 3 GiB goes in three calls.
    ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    NTSTATUS st = BCryptHashData(state_->hash, p, chunk, 0);
    if (st < 0) crypto_failure("update", st);
    p += chunk;
    size -= chunk;
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  // The length passed is the digest's own size, 32 bytes for SHA-256.
  NTSTATUS st = BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (st < 0) crypto_failure("final", st);
  return out;
}

}  // namespace vi::platform
