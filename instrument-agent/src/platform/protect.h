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
// Where the Linux key lives: an existing key wins, the one in the account's
// home ($HOME/.local/share/vestrana-instrument/protect.key) first, then the one
// in the system key folder (kSystemKeyFolder/<account>/protect.key). A new key
// goes to the home only when the home exists, belongs to the account and the
// account can write it; otherwise to the system key folder, whose 0700 folder
// for the account `service install` makes as root (an account cannot make it
// itself). Service accounts usually have no home of their own.
//
// Errors (os_words.h): Windows "DPAPI could not encrypt the token: {os error}"
// and "DPAPI could not decrypt the token (...): {os error}"; Linux names the
// key file instead. The data itself never appears in them. Safe to call from
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

Result<std::string> dpapi_protect(std::string_view data, std::string_view entropy);

// Whether a token could be protected now, checked before one is asked for:
// Linux reads the account's key, or makes it when the account has none;
// Windows protects a probe. Errors as dpapi_protect's.
Result<void> check_protection();

// Fails on a blob of another account or key, a damaged blob and an empty blob.
Result<std::string> dpapi_unprotect(std::string_view blob, std::string_view entropy);

// Tests and the demo only: the key file to use in place of the account's own
// (Linux). An empty path restores the account's own. No effect where the OS
// keeps the keys (Windows).
void set_protect_key_file(std::filesystem::path path);

// The key file in use: the existing one, or where a new one would be made.
// None where the OS keeps the keys, or when the account has no place for one.
std::optional<std::filesystem::path> protect_key_file();

// Linux: the folder of the program's own that holds one key folder per account
// whose home cannot keep its key. A dot name, so that a watch of /var/lib
// never walks into it; never inside a data folder.
inline constexpr std::string_view kSystemKeyFolder = "/var/lib/.vestrana-instrument-keys";

// Tests only: moves the system key folder (an empty path restores
// kSystemKeyFolder), so that no test writes under the real /var/lib.
void set_system_key_folder(std::filesystem::path folder);

// The system key folder in use; empty where the OS keeps the keys.
std::filesystem::path system_key_folder();

// Makes sure that the service account `account` will be able to keep its key,
// as `service install` does (as root) before it changes anything else: nothing
// to do when the account has a key already or its home can hold one; otherwise
// the account's folder in the system key folder is made (the system key folder
// itself with mode 0711, the account's folder 0700, owned by the account).
// Errors: no such account; "make the key folder {dir} for {account}: {os
// error}". Windows: nothing to do.
Result<void> prepare_key_place(std::string_view account);

}  // namespace vi::platform
