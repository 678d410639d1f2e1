#include "platform/os_words.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/env.h"

namespace vi::platform {
namespace {

// Each message in both words: Windows keeps the words that the Windows service
// was written with; Linux names what is there (the key file and its path,
// root, systemd) and "enrol again" where that is the way out.
TEST(OsWords, EachMessageInWindowsAndLinuxWords) {
  const std::filesystem::path key = "/var/lib/.vestrana-instrument-keys/labsvc/protect.key";
  struct Case {
    std::function<std::string(OsWords)> text;
    std::string windows;
    std::string posix;
  } cases[] = {
      {[&](OsWords os) { return unprotect_failed_text(os, key); },
       "DPAPI could not decrypt the token (it belongs to another Windows account, or this account's keys changed)",
       "could not decrypt the token with the key file /var/lib/.vestrana-instrument-keys/labsvc/protect.key (it "
       "belongs to another account, or the key file changed; enrol again)"},
      {[&](OsWords os) { return protect_failed_text(os, key); }, "DPAPI could not encrypt the token",
       "could not encrypt the token with the key file /var/lib/.vestrana-instrument-keys/labsvc/protect.key"},
      {[](OsWords os) { return std::string(token_not_protected_text(os)); },
       "token file is not DPAPI-protected; enrol again",
       "token file is not protected with the account's key file; enrol again"},
      {[](OsWords os) { return std::string(manager_not_opened_text(os)); },
       "cannot open the Service Control Manager (run this as Administrator)",
       "cannot write systemd's unit file for the service (run this as root)"},
      {[](OsWords os) { return service_not_installed_text(os, "vestrana-instrument"); },
       "the vestrana-instrument service is not installed (or you are not Administrator)",
       "the vestrana-instrument service is not installed"},
      {[](OsWords os) { return not_started_by_manager_text(os, "CAUSE"); },
       "not started by the Service Control Manager (CAUSE); use `vestrana-instrument run` in a console",
       "not started by systemd (CAUSE); use `vestrana-instrument run` in a console"},
      {[](OsWords os) { return std::string(data_folder_denied_hint(os)); },
       "run as Administrator, or name a folder of your own with --data-dir or VESTRANA_INSTRUMENT_DIR",
       "run as root, or name a folder of your own with --data-dir or VESTRANA_INSTRUMENT_DIR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text(OsWords::windows), c.windows);
    EXPECT_EQ(c.text(OsWords::posix), c.posix);
    // No Windows word reaches a Linux user.
    for (const char* word : {"DPAPI", "Windows", "Administrator", "Service Control Manager"}) {
      EXPECT_EQ(c.posix.find(word), std::string::npos) << c.posix;
    }
  }
  // An account without any place for a key still gets a Linux sentence.
  EXPECT_EQ(protect_failed_text(OsWords::posix, {}),
            "could not encrypt the token: this account has no place for a key file");
  EXPECT_EQ(unprotect_failed_text(OsWords::posix, {}),
            "could not decrypt the token: this account has no place for a key file; enrol again");

  EXPECT_EQ(host_words(), host_is_windows() ? OsWords::windows : OsWords::posix);
}

}  // namespace
}  // namespace vi::platform
