// The messages whose words depend on the operating system: what protects the
// token, who may install a service, which manager starts it. The Windows words
// name DPAPI, the Administrator and the Service Control Manager; on Linux the
// same situations name what is there instead: the key file and its path, root
// and systemd. Pure text: both forms are built on every platform, so one test
// shows them side by side.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vi::platform {

enum class OsWords { windows, posix };  // posix: Linux with systemd

// The words of the platform the program runs on.
OsWords host_words();

// The token could not be protected (the key file cannot be made or read on
// Linux). `key_file` is named on Linux only.
std::string protect_failed_text(OsWords os, const std::filesystem::path& key_file);

// A protected token does not open for this account.
std::string unprotect_failed_text(OsWords os, const std::filesystem::path& key_file);

// A token file with the magic of a token stored without protection.
std::string_view token_not_protected_text(OsWords os);

// The service could not be registered for lack of rights; the manager's own
// text follows after ": ".
std::string_view manager_not_opened_text(OsWords os);

// The service `name` could not be opened; the manager's own text follows
// after ": ".
std::string service_not_installed_text(OsWords os, std::string_view name);

// `service-run` outside the service manager, with the manager's own text.
std::string not_started_by_manager_text(OsWords os, std::string_view cause);

// How to go on when this account may not create the data folder (the
// default one lies where only the Administrator or root may write).
std::string_view data_folder_denied_hint(OsWords os);

}  // namespace vi::platform
