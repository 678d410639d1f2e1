// The data folder: where it is by default, the names in it, and its creation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The virtual account that runs the service on Windows unless the install
// names another.
inline constexpr std::string_view kDefaultServiceAccount = "NT SERVICE\\vestrana-instrument";

// What follows every refusal of a data folder that another account may
// change: how to make it the account's alone, or take another.
inline constexpr std::string_view kOwnDataFolderHint =
    "; make the data folder and what is in it this account's alone (no other account may write them), or name a "
    "folder of your own with --data-dir or VESTRANA_INSTRUMENT_DIR";

// Who takes a data folder.
enum class DataTaker {
  Agent,    // the agent itself: only the accounts it trusts
  Command,  // a command that writes it for the agent that will run there:
            // when run as root (Linux), the owner of an existing folder is
            // trusted too, in the folder and on its way (the service's
            // account, which the install gave it, or a user's own folder)
};

// Reaches the data folder once (platform/held_folder.h walk_to_own_folder,
// judged with `trusted`) and takes it as the agent takes it, in this order:
// - a way that another account may change is refused: a link that another
//   account owns or a step from another account's folder into one it does
//   not own ("data folder {path} is reached through {link}, a link that
//   another account owns", and the rest as way_refused_words), a folder on
//   the way that another account controls ("data folder {path} lies in
//   {folder}, which {outsider_words}"); lying directly in a shared folder
//   such as /tmp is not refused: only its maker may rename it there;
// - the folder itself, when it exists, judged as platform::Judged::OwnFolder
//   (no other account may add, remove or rename anything in it): "data
//   folder {path} {outsider_words}";
// - every entry of it and of its logs (check_data_entries, every name
//   accepted): "{path}/{name} {outsider_words}" for one that another
//   account may change, else "data folder {path} holds {name}, which {why}".
// Each refusal is followed by kOwnDataFolderHint and carries
// platform::UntrustedPath where an outsider is known, and comes before
// anything is made, locked, read or sent. Then the missing folders are made
// through the hold (make_data_dirs, every one private to this account) and
// the folder is returned held, shown as `data_dir`. Errors besides the
// refusals: as make_data_dirs; the walk's, with the path ("create {folder}:
// File exists" for a file in the folder's place).
//
// Why what is opened by its path afterwards (the queue and its journals, the
// status, logs, the lock, the reserves and temporary siblings) is what was
// checked: every folder on the way can be renamed only by trusted accounts
// (the one shared folder allowed, /tmp, lets nobody but the data folder's
// maker rename it), no link on the way can be changed by another account,
// and in the data folder and its logs no other account may add, remove or
// rename an entry nor write one that is there. So no name on the way or in
// the folder can be made to lead elsewhere by another account.
Result<platform::HeldFolder> take_data_folder(const std::filesystem::path& data_dir,
                                              platform::TrustedAccounts trusted, DataTaker taker);

// take_data_folder for the agent, with `trusted` as the accounts whose
// folder and files it takes (the hold dropped).
Result<void> ensure_data_dirs(const std::filesystem::path& data_dir, const platform::TrustedAccounts& trusted);

// take_data_folder for a command that writes the data folder: trusted are
// root, this account and kDefaultServiceAccount (Windows), as DataTaker::Command.
Result<void> ensure_data_dirs(const std::filesystem::path& data_dir);

// A name of a data folder's entry as the file system compares names: without
// regard to (ASCII) case on Windows, where "Config.json" is config.json.
std::string data_entry_key(std::string_view name);

// Why an entry of a data folder is refused.
struct DataEntryRefusal {
  std::filesystem::path name;  // relative to the data folder ("logs/x")
  std::string why;             // to follow "holds {name}, which "
  std::optional<platform::Outsider> outsider;
};

// Which names of a data folder a check accepts; `in_logs`: an entry of its
// logs. Empty: every name.
using DataNames = std::function<bool(std::string_view name, bool in_logs)>;

// Checks every entry of the held data folder and of its logs (reached
// through the hold, links not followed): "logs" is a folder, everything else
// a file with a single name; every one of them changeable by no account but
// the held folder's trusted ones (platform::HeldEntry::outsider), and named
// as `names` accepts. Returns the first entry refused, the folder's own
// entries first, each in byte order; none when every one passes. `why`:
// "is not the agent's", "is a folder, not a file", "is a file, not a
// folder", "is a link", "is not a file or folder", "has other links", or
// outsider_words. Errors: "read {shown}" or "read {shown}/logs" with the
// system's error.
Result<std::optional<DataEntryRefusal>> check_data_entries(const platform::HeldFolder& data,
                                                           const std::filesystem::path& shown,
                                                           const DataNames& names = {});

// What a refused way to a data folder is, to follow "data folder {path}":
// "is reached through {link}, a link that another account owns", "is
// reached through {path}, a link or junction", "is reached from {folder},
// which another account controls, into {folder}, which it does not".
std::string way_refused_words(const platform::FolderWayRefused& way);

// Makes the folders that a walk found missing (platform/held_folder.h
// walk_to_folder, walk_to_own_folder) and the data folder's logs_path:
// each missing folder is made inside the one above it as held, never by
// its name, with its final access rules (the data folder and logs_path
// inside it as the service's own, the folders on the way to it as `way`:
// platform/held_folder.h HeldFolder::Use); returns the data folder
// held, shown as `data_dir`. Errors: "create {folder}: {the platform's
// error}"; when the account may not create it, one message that goes on
// with how to get past that ("; run as root, or name a folder of your own
// with --data-dir or VESTRANA_INSTRUMENT_DIR"); "create {folder}: another
// account made it meanwhile" for a missing folder that another
// account made between the walk and the making.
Result<platform::HeldFolder> make_data_dirs(platform::WalkedFolder walked, const std::filesystem::path& data_dir,
                                            platform::HeldFolder::Use way = platform::HeldFolder::Use::Way);

}  // namespace vi
