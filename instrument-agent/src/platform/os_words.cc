/*
 * Builds the user-facing messages whose wording depends on the operating system. Each function
 * takes an OsWords value, so either wording can be produced on any host; host_words picks the one
 * for the running system. Token-protection texts name DPAPI on Windows and the account's key file
 * elsewhere. Service texts name the Service Control Manager or systemd, together with the account
 * whose rights are needed.
 */
#include "platform/os_words.h"

#include "base/text.h"
#include "platform/env.h"

namespace vi::platform {

OsWords host_words() { return host_is_windows() ? OsWords::windows : OsWords::posix; }

std::string protect_failed_text(OsWords os, const std::filesystem::path& key_file) {
  if (os == OsWords::windows) return "DPAPI could not encrypt the token";
  // An empty key path means the account has no place for a key file, so the text says that instead
  // of printing an empty path.
  if (key_file.empty()) return "could not encrypt the token: this account has no place for a key file";
  return "could not encrypt the token with the key file " + path_to_text(key_file);
}

std::string unprotect_failed_text(OsWords os, const std::filesystem::path& key_file) {
  if (os == OsWords::windows) {
    return "DPAPI could not decrypt the token (it belongs to another Windows account, or this account's keys changed)";
  }
  // As in the protect text, an empty key path is reported as having no place for a key file, and
  // the user is told to enrol again.
  if (key_file.empty()) return "could not decrypt the token: this account has no place for a key file; enrol again";
  return "could not decrypt the token with the key file " + path_to_text(key_file) +
         " (it belongs to another account, or the key file changed; enrol again)";
}

std::string_view token_not_protected_text(OsWords os) {
  if (os == OsWords::windows) return "token file is not DPAPI-protected; enrol again";
  return "token file is not protected with the account's key file; enrol again";
}

std::string_view manager_not_opened_text(OsWords os) {
  if (os == OsWords::windows) return "cannot open the Service Control Manager (run this as Administrator)";
  return "cannot write systemd's unit file for the service (run this as root)";
}

std::string service_not_installed_text(OsWords os, std::string_view name) {
  if (os == OsWords::windows) {
    return "the " + std::string(name) + " service is not installed (or you are not Administrator)";
  }
  // Anyone may ask systemd about a unit: no rights are missing here.
  return "the " + std::string(name) + " service is not installed";
}

// The cause goes in parentheses after the manager's name: with systemd and cause "x" the text
// begins "not started by systemd (x);".
std::string not_started_by_manager_text(OsWords os, std::string_view cause) {
  const std::string manager = os == OsWords::windows ? "the Service Control Manager" : "systemd";
  return "not started by " + manager + " (" + std::string(cause) + "); use `vestrana-instrument run` in a console";
}

// Both hints offer the same way out, --data-dir or VESTRANA_INSTRUMENT_DIR; only the privileged
// account they name differs.
std::string_view data_folder_denied_hint(OsWords os) {
  if (os == OsWords::windows) {
    return "run as Administrator, or name a folder of your own with --data-dir or VESTRANA_INSTRUMENT_DIR";
  }
  return "run as root, or name a folder of your own with --data-dir or VESTRANA_INSTRUMENT_DIR";
}

}  // namespace vi::platform
