// The trust rule of platform/trust.h on what the system keeps of an open
// handle (Windows only), for the platform's own code that checks what it
// holds open.
#pragma once

#include <optional>
#include <string>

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

// The account that can change what `h` refers to (a file, or with `folder`
// a folder, by the rule of platform/trust.h) although it is not trusted, by
// name; none when only trusted accounts can. Rules that cannot be read count
// as another account's ("an account that cannot be read").
std::optional<Outsider> outsider_of(HANDLE h, bool folder, const TrustedAccounts& trusted);

// Whether another account than the trusted ones owns what `h` refers to; an
// owner that cannot be read counts as another's.
bool owned_by_another(HANDLE h, const TrustedAccounts& trusted);

}  // namespace vi::platform
