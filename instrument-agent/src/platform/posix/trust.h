// The trust rule of platform/trust.h on what fstat read (Linux only), for the
// platform's own code that checks what it holds open.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/trust.h"

namespace vi::platform {

// The account or group that can make a change that `judged` counts to the
// file or folder whose status is `st` although it is not trusted, by name;
// none when only trusted accounts can.
std::optional<Outsider> outsider_of(const struct stat& st, const TrustedAccounts& trusted, Judged judged);

// The name of the account `uid` (its number when it has none).
std::string user_name(uid_t uid);

}  // namespace vi::platform
