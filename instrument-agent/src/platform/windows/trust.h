// The trust rule of platform/trust.h on what the system keeps of an open
// handle (Windows only), for the platform's own code that checks what it
// holds open.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/trust.h"
#include "platform/windows/win.h"

namespace vi::platform {

// A security identifier as text ("S-1-5-18"); empty for none.
std::string sid_text(PSID sid);

// The account of a security identifier as "DOMAIN\name" (the identifier
// itself when the system knows no name for it).
std::string account_name(const std::string& sid);

// The owner and access rules of what `h` refers to (opened with READ_CONTROL).
// Errors: the system's, without context.
Result<AccessRules> access_rules_of(HANDLE h);

// The account that can make a change that `judged` counts (platform/trust.h)
// to what `h` refers to although it is not trusted, by name; none when only
// trusted accounts can. Rules that cannot be read count as another account's
// ("an account that cannot be read").
std::optional<Outsider> outsider_of(HANDLE h, Judged judged, const TrustedAccounts& trusted);

// Whether another account than the trusted ones owns what `h` refers to; an
// owner that cannot be read counts as another's.
bool owned_by_another(HANDLE h, const TrustedAccounts& trusted);

// The security identifier of the account this process runs as; empty when
// the system does not say.
std::string own_account_sid();

// The security identifier of the account `account` ("DOMAIN\name", or a
// virtual service account "NT SERVICE\name" also when its service does not
// exist yet); empty when the system knows no such account.
std::string account_sid(std::string_view account);

// outsider_of for the owner and rules read from a handle (an error counts
// as another account's, "an account that cannot be read").
std::optional<Outsider> outsider_in(const Result<AccessRules>& rules, Judged judged, const TrustedAccounts& trusted);

// A security descriptor whose rule list is protected (nothing is inherited
// from the folders above) and gives full control to SYSTEM and the
// Administrators and `rights` to the account `sid` (none when `sid` is
// empty), each handed down to
// every folder and file below: the rules of a folder that the program makes
// for itself or for a service, given when the folder is made, so that no
// other account ever has a moment with a right to it.
class PrivateRules {
 public:
  enum class Rights { Full, Modify, Read };  // Read: read, list and pass through
  // Errors: the system's, without context.
  static Result<PrivateRules> make(const std::string& sid, Rights rights);

  PrivateRules(PrivateRules&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  PrivateRules& operator=(PrivateRules&&) = delete;
  ~PrivateRules();

  // For CreateDirectoryW and CreateFileW; valid while this lives.
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    return &attributes_;
  }
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

 private:
  explicit PrivateRules(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The rules' text in the system's descriptor language, for tests:
// "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;{FA, 0x1301bf or 0x1200a9};;;{sid})".
std::string private_rules_text(const std::string& sid, PrivateRules::Rights rights);

}  // namespace vi::platform
