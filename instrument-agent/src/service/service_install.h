// Installing the agent as a service: registered with the manager to start
// at boot and to restart after a failure, run by its account, and given the
// data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/held_folder.h"
#include "platform/service_manager.h"
#include "settings/config.h"
#include "settings/data_dir.h"

namespace vi {

inline constexpr std::string_view kServiceDisplayName = "Vestrana Instrument Uploader";
inline constexpr std::string_view kServiceDescription =
    "Uploads finished instrument files to Vestrana with this instrument's token.";

struct ServiceInstallOptions {
  std::filesystem::path exe;           // the program to register
  std::filesystem::path data_dir;      // registered as it is: make it absolute first
  std::optional<std::string> account;  // none: kDefaultServiceAccount
  std::optional<std::string> password;
  std::optional<std::string> server;  // the settings' server address from now on
  std::optional<std::string> enroll;  // a one-time code kept for the service's first start
};

// The arguments the service is started with: "service-run", "--data-dir" and
// the data folder as text (U+FFFD for what is not valid Unicode).
std::vector<std::string> service_launch_args(const std::filesystem::path& data_dir);

// The agent's own entries in its data folder (its files, their temporary
// siblings, "logs"), the names that the install hands to the service's
// account.
std::vector<std::string> own_data_entries();

// True when `name`, an entry of a data folder, is the agent's: one of
// own_data_entries, or a short-lived file of the agent's (a write check) or
// its temporary sibling. Names compare as the file system compares them.
bool is_own_data_entry(std::string_view name);

// True when `name`, an entry of a data folder's "logs", is a daily log as
// the agent names them: "agent-YYYY-MM-DD.log". Compared as is_own_data_entry.
bool is_own_log_name(std::string_view name);

// Walks to `folder` (absolute) as platform/held_folder.h walk_to_folder does
// and refuses it as the data folder of a service run by `account` unless
// the install may hand it over; changes nothing. Refused, each naming the
// folder and saying why, followed by "; give the service a folder of its
// own" (and the folder by "(really {real path})" where links led elsewhere):
// - a way through a link that another account owns ("... is reached through
//   {link}, a link that another account owns"), a reparse point on Windows
//   ("... is reached through {path}, a link or junction"), or from a folder
//   that another account controls into one that it does not ("... is
//   reached from {folder}, which another account controls, into {folder},
//   which it does not");
// - an existing folder at the root of a drive or file system ("... is the
//   root of a drive or file system"), directly below it ("... is a top-level
//   folder"), inside the system's own folders ("... is a system folder", or
//   "... lies in the system folder {top}"), the folder of the users'
//   profiles or one user's profile ("... is the folder of the users'
//   profiles", "... is a user's profile folder");
// - a folder that another account than root, this process's and the
//   service's controls (platform/trust.h: owns it, or may rename or delete
//   its entries; "... belongs to another account ({name})", "... can be
//   written by the group {group}", "... can be written by every account",
//   on Windows also "... can be written by {account}"), or one that lies (or
//   will lie) in such a folder, however far up ("... lies in {folder},
//   which {the same words}"); a folder that lies, or lies in a folder that
//   lies, directly in a folder where every account may make folders (Linux
//   /tmp: "... lies directly in {shared}, which every account can write",
//   "... lies in {folder}, a folder directly in {shared}, which every
//   account can write"), or that is reached through a link lying directly in
//   such a folder ("... is reached through {link}, a link directly in
//   {shared}, which every account can write");
// - an entry of the folder or of its "logs" that is not the agent's own or
//   not of its kind, the first in byte order, the folder's own entries
//   first: "... holds {name}, which is not the agent's", "..., which is a
//   folder, not a file", "..., which is a file, not a folder", "..., which
//   is a link", "..., which is not a file or folder" (a pipe, a device, a
//   socket), "..., which has other links", or one that another account may
//   change ("..., which {outsider_words}": settings/data_dir.h
//   check_data_entries), so that no settings, code or token that another
//   account could have written is adopted; {name} is relative to the data
//   folder ("logs/x").
// A folder that does not exist yet is refused only for its way and for the
// folder it will lie in. Other errors: the system's with the path.
Result<platform::WalkedFolder> check_data_folder(const std::filesystem::path& folder, std::string_view account);

// The refusals of an install besides the manager's account check, changing
// nothing: the virtual account refused with a password ("the virtual service
// account has no password; drop --password-env"), then check_data_folder for
// the service's account; the data folder as walked.
Result<platform::WalkedFolder> check_install(const ServiceInstallOptions& options);

// The account that runs the service: the one given, else kDefaultServiceAccount.
std::string service_account(const ServiceInstallOptions& options);

// The install, the one sequence that `service install` runs: registers the
// service and gives its account the data folder with its settings, in this
// order. First every refusal, so that a refused install changes nothing:
// the manager's account check (its error unchanged), the enrolment code
// (agent/enrol.h check_enrolment_code), check_install, and config.json of a
// data folder that exists (settings/config.h load_config_in). Then the
// changes: the account prepared by the manager (its error unchanged);
// make_data_dirs (its error unchanged); the settings, with `server` when
// given, saved (save_config_in, also when nothing changed); register_service;
// with `enroll`, the code saved with the settings' server
// (save_pending_enrolment_in). Everything in the data folder goes through
// the folder held since the check, never by its name. Returns the settings
// saved. An error ends it at once; nothing done before is undone.
Result<AgentConfig> install_service(platform::ServiceManager& manager, const ServiceInstallOptions& options);

// The rest of an install, for a data folder that check_install walked and
// make_data_dirs made: the registration ("cannot open the Service Control
// Manager (run this as Administrator): {}", on Linux its systemd words
// (platform/os_words.h), and "create the service: {}" with the manager's own
// text, other failures unchanged); the data folder's permissions, through
// the held folder ("service created, but setting the data folder's
// permissions failed: {}" with what went wrong; a tool that cannot be
// started unchanged). What succeeded before an error stays: a registered
// service is not removed again.
Result<void> register_service(platform::ServiceManager& manager, const ServiceInstallOptions& options,
                              const platform::HeldFolder& data_dir);

}  // namespace vi
