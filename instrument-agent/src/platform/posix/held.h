// What holds a HeldFolder on Linux, for the platform's own code that acts
// through it (Linux only).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/held_folder.h"
#include "platform/posix/fd.h"
#include "platform/trust.h"

namespace vi::platform {

struct HeldFolder::Impl {
  Fd fd;  // the folder, opened for reading
  struct stat st {};
  // Owners that are not another account: root, this process's and the
  // service's account.
  TrustedAccounts trusted;

  bool foreign(uid_t uid) const { return !trusted.contains(std::to_string(uid)); }
};

}  // namespace vi::platform
