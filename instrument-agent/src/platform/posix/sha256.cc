/*
 * Computes a SHA-256 digest through libcrypto's EVP interface, with the digest context kept in
 * State behind the class's pointer. The constructor creates and initialises the context, update
 * feeds bytes into it, and finish writes the digest out. Any libcrypto failure ends the process
 * instead of returning an error.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vi::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: SHA-256 (%s) failed in libcrypto\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) crypto_failure("init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  // Empty input returns before libcrypto is called, so a null `data` with size 0 never reaches
  // EVP_DigestUpdate.
  if (size == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) crypto_failure("update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // A length other than the array's size counts as a failure too, so a partly filled digest is
  // never returned.
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) crypto_failure("final");
  return out;
}

}  // namespace vi::platform
