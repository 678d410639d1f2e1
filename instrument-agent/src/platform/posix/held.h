// What holds a HeldFolder on Linux, for the platform's own code that acts
// through it (Linux only).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/held_folder.h"
#include "platform/posix/fd.h"

namespace vi::platform {

struct HeldFolder::Impl {
  Fd fd;  // the folder, opened for reading
  struct stat st {};
  // Owners that are not another account: root, this process's and the
  // service's account.
  std::vector<uid_t> trusted;

  bool foreign(uid_t uid) const { return std::find(trusted.begin(), trusted.end(), uid) == trusted.end(); }
};

}  // namespace vi::platform
