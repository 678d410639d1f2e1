// The data folder: where it is by default, the names in it, and its creation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/held_folder.h"
#include "platform/paths.h"
#include "platform/trust.h"

namespace vi {

// The default data folder given the values of VESTRANA_INSTRUMENT_DIR and
// ProgramData (nullopt when unset), as the platform stores them, for a
// platform of the given path style. A set, non-empty VESTRANA_INSTRUMENT_DIR
// wins unchanged. Otherwise: Linux "/var/lib/vestrana-instrument"; Windows
// ProgramData (or "C:\ProgramData"
// when unset; an empty value stays empty) joined with "Vestrana" and
// "Instrument" by windows_join. Pure, so both styles are testable anywhere.
template <class S>
S data_dir_from_env(platform::PathStyle style, const std::optional<S>& instrument_dir,
                    const std::optional<S>& program_data);

// Appends one path component the Windows way: a "\" goes between base and
// component unless the base is empty, ends with "\" or "/", or is a bare
// drive such as "C:".
template <class S>
S windows_join(const S& base, const S& component);

// The data folder used when the command line names none, from this process's
// environment. Never fails.
std::filesystem::path default_data_dir();

// The settings file of a data folder.
std::filesystem::path config_path(const std::filesystem::path& data_dir);

// The queue database of a data folder; SQLite keeps its journals beside it
// (store/queue_store.h queue_store_files).
std::filesystem::path queue_path(const std::filesystem::path& data_dir);

// The folder of a data folder's daily logs.
std::filesystem::path logs_path(const std::filesystem::path& data_dir);

// Creates the data folder and its logs_path subfolder with every missing parent.
// Existing folders are left as they are, with their permissions; the two
// folders that this makes are private to this account from the start
// (platform::NewFolder::Private and PrivateInside), the parents it makes get
// the system's default. The first creation that failed is "create {folder}:
// {the platform's error}"; when the account may not create it, one message
// that goes on with how to get past that ("; run as root, or name a folder of
// your own with --data-dir or VESTRANA_INSTRUMENT_DIR").
Result<void> ensure_data_dirs(const std::filesystem::path& data_dir);

// The same for the agent itself, which takes its settings, its token and a
// waiting code from the data folder: once the data folder exists (made here
// or found), an account other than `trusted` that controls it
// (platform/trust.h folder_outsider: its owner, or one that may rename its
// entries) is refused before anything is made in it. Errors: those of
// ensure_data_dirs; "data folder {path} {outsider_words}" with the payload
// platform::UntrustedPath; "examine {path}: {the platform's error}".
Result<void> ensure_data_dirs(const std::filesystem::path& data_dir, const platform::TrustedAccounts& trusted);

// ensure_data_dirs for a data folder that a command run as root hands to
// another account, walked and held (platform/held_folder.h walk_to_folder):
// each missing folder is made inside the one above it as held, never by
// its name, with its final access rules (the data folder and logs_path
// inside it as the service's own, the folders on the way to it as the
// way's: platform/held_folder.h HeldFolder::Use); returns the data folder
// held, shown as `data_dir`. Errors: as ensure_data_dirs; "create {folder}:
// another account made it meanwhile" for a missing folder that another
// account made between the walk and the making.
Result<platform::HeldFolder> make_data_dirs(platform::WalkedFolder walked, const std::filesystem::path& data_dir);

}  // namespace vi
