// The instrument token in the data folder's "token.bin": the magic "WQM1"
// followed by the token's UTF-8 bytes protected for the account that runs the
// agent (platform/protect.h). Only that account on this computer can read it.
//
// Error texts name the path but never contain the token. The calls share no
// state and may run on any thread; a reader racing a writer sees the old or
// the new file whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "platform/reserve.h"
#include "platform/trust.h"

namespace vi {

// The entropy bound into every token blob: a blob made with another value
// does not open. Not a secret; it keeps token blobs apart from other data that
// the same account protects.
inline constexpr std::string_view kTokenEntropy = "vestrana-instrument-token-v1";

// The token file of a data folder.
std::filesystem::path token_path(const std::filesystem::path& data_dir);

// The token, or none when the file (or its folder) does not exist. The open
// file must belong to `trusted` and be writable by no other account
// (platform/trust.h read_trusted_file): the agent sends what it holds to
// the server named in config.json.
// Errors: "{path} {outsider_words}" (payload platform::UntrustedPath) before
// anything of it is read, "read {path}: {os error}", "{path}: token file is damaged",
// "{path}: token file is not DPAPI-protected; enrol again",
// "{path}: DPAPI could not decrypt the token (...): {os error}" (on Linux in
// its words, platform/os_words.h),
// "{path}: not a token".
Result<std::optional<std::string>> read_token(const std::filesystem::path& path,
                                              const platform::TrustedAccounts& trusted = platform::trusted_accounts());

// Stores the token trimmed of white space at both ends, replacing the file
// atomically (platform/fs.h write_atomic: readable by its owner only). An empty token is
// refused ("refusing to store an empty token") and nothing is written. A
// protection failure is returned unchanged; a failed write
// ("write {path}: {os error}") leaves the previous file in place.
Result<void> write_token(const std::filesystem::path& path, std::string_view token);

// The longest token (in UTF-8 bytes) whose room reserve_token_space takes.
inline constexpr std::size_t kReservedTokenBytes = 64 * 1024;

// Sets aside, before a token is asked for, what storing one will need: the
// account's protection works (on Linux its key is read, or made), token.bin
// can be replaced (settings/reserve.h), and the data folder holds room for a
// protected token of up to kReservedTokenBytes. Errors: the protection's
// (platform/protect.h), then those of reserve_space.
Result<platform::SpaceReserve> reserve_token_space(const std::filesystem::path& data_dir);

// As write_token, but written into `reserve`, so that a token that fits the
// room is stored whatever the volume has left by then (a longer one takes
// more and may then find none). The reserve is used up. A failure after the
// rename (write_from_reserve) carries platform::NewContentInPlace: the new
// token is stored then.
Result<void> write_token(const std::filesystem::path& path, std::string_view token, platform::SpaceReserve reserve);

// Removes the file; a missing file is success. Error: "delete {path}: {os error}".
Result<void> delete_token(const std::filesystem::path& path);

// The last-write time of the data folder's token file, or none when its
// metadata cannot be read (a missing file included). Every rewrite changes it.
std::optional<SystemTime> token_mtime(const std::filesystem::path& data_dir);

}  // namespace vi
