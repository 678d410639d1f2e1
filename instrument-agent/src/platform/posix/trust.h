// The trust rule of platform/trust.h on what fstat read (Linux only), for the
// platform's own code that checks what it holds open.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/trust.h"

namespace vi::platform {

// The account or group that can make a change that `judged` counts to the
// file or folder open as `fd` (any descriptor, O_PATH ones too), whose status
// is `st`, although it is not trusted, by name; none when only trusted
// accounts can. Its owner and mode, then its access ACL, read from `fd` (one
// read of an extended attribute); the account database is read only where a
// group's write decides.
std::optional<Outsider> outsider_of(int fd, const struct stat& st, const TrustedAccounts& trusted, Judged judged);

// The name of the account `uid` (its number when it has none).
std::string user_name(uid_t uid);

}  // namespace vi::platform
