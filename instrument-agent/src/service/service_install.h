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
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "settings/config.h"

namespace vi {

inline constexpr std::string_view kServiceDisplayName = "Vestrana Instrument Uploader";
inline constexpr std::string_view kServiceDescription =
    "Uploads finished instrument files to Vestrana with this instrument's token.";
// The virtual account of the service's own name (Windows).
inline constexpr std::string_view kDefaultServiceAccount = "NT SERVICE\\vestrana-instrument";

struct ServiceInstallOptions {
  std::filesystem::path exe;           // the program to register
  std::filesystem::path data_dir;      // registered as it is: make it absolute first
  std::optional<std::string> account;  // none: kDefaultServiceAccount
  std::optional<std::string> password;
};

// The arguments the service is started with: "service-run", "--data-dir" and
// the data folder as text (U+FFFD for what is not valid Unicode).
std::vector<std::string> service_launch_args(const std::filesystem::path& data_dir);

// True when `folder` (absolute and lexically normal) is the root of a drive,
// of a network share or of the file system: a folder whose permissions the
// service must not take over.
bool is_root_folder(const std::filesystem::path& folder, platform::PathStyle style = platform::native_path_style());

// True when `folder` (absolute and lexically normal) is a root (is_root_folder)
// or, in the Linux style, one of the system's own folders: the top-level
// /bin, /boot, /dev, /etc, /home, /lib, /lib64, /opt, /proc, /root, /run,
// /sbin, /srv, /sys, /tmp, /usr, /var, and /var/lib.
bool is_system_folder(const std::filesystem::path& folder, platform::PathStyle style = platform::native_path_style());

// The agent's own entries in its data folder (its files, their temporary
// siblings, "logs"), the names that the install hands to the service's
// account.
std::vector<std::string> own_data_entries();

// True when `name`, an entry of a data folder, is the agent's: one of
// own_data_entries, or a short-lived file of the agent's (a write check) or
// its temporary sibling. Names compare as the file system compares them.
bool is_own_data_entry(std::string_view name);

// Refuses `folder` (absolute) as a service's data folder when its real path
// (the longest existing part with its links resolved, platform/paths.h
// resolved_path) is a system folder, or when it holds anything but the
// agent's own entries (is_own_data_entry): the install would hand it, and
// everything in it, to the service's account. A folder that does not exist
// yet, or is empty, is accepted. Errors: "the data folder {} is the root of a
// drive or file system; give the service a folder of its own", or "... is a
// system folder; ...", the folder followed by "(really {})" when its real
// path differs; "the data folder {} holds {name}, which is not the agent's;
// give the service a folder of its own", naming the first such entry in byte
// order; "read {folder}: {os error}" when it cannot be listed. Nothing is
// changed.
Result<void> check_data_folder(const std::filesystem::path& folder);

// The refusals of an install besides the manager's account check, changing
// nothing: the virtual account refused with a password ("the virtual service
// account has no password; drop --password-env"), then check_data_folder.
Result<void> check_install(const ServiceInstallOptions& options);

// Registers the service and gives its account the data folder, in this order:
// the manager's account check (its error unchanged) and check_install, so
// that a refused install changes nothing; the account prepared by the manager
// (its error unchanged); ensure_data_dirs (its error unchanged); the
// registration ("cannot open the Service Control Manager (run this as
// Administrator): {}", on Linux its systemd words (platform/os_words.h), and
// "create the service: {}" with the manager's own text, other failures
// unchanged); the data folder's permissions ("service created, but setting
// the data folder's permissions failed: {}" with what went wrong; a tool that
// cannot be started unchanged). What succeeded before an error stays: a
// registered service is not removed again.
Result<void> install_service(platform::ServiceManager& manager, const ServiceInstallOptions& options);

}  // namespace vi
