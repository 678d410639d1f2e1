// Data protection bound to the account that runs the process: a blob made by
// dpapi_protect can be opened by dpapi_unprotect only under the same account on
// the same computer, and only with the same entropy.
//
// Windows: the data-protection API (CryptProtectData / CryptUnprotectData)
// without user interface. Linux: AES-256-GCM under a 32-byte key kept in the
// account's own key file (owner-only), created on first protection; the
// entropy is authenticated as additional data. Blob there: a version byte, a
// 12-byte nonce, the ciphertext and a 16-byte tag.
//
// Errors read "DPAPI could not encrypt the token: {os error}" and
// "DPAPI could not decrypt the token (...): {os error}"; the data itself never
// appears in them. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

Result<std::string> dpapi_protect(std::string_view data, std::string_view entropy);

// Fails on a blob of another account or key, a damaged blob and an empty blob.
Result<std::string> dpapi_unprotect(std::string_view blob, std::string_view entropy);

// Where the account's key lives where the OS keeps none for us (Linux): by
// default in the home folder of the effective user's account. Tests point it
// at a temporary folder; an empty path restores the default. No effect where
// the OS keeps the keys (Windows).
void set_protect_key_file(std::filesystem::path path);

// The key file in use, or none where the OS keeps the keys.
std::optional<std::filesystem::path> protect_key_file();

}  // namespace vi::platform
