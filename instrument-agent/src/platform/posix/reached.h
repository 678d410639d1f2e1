// What holds a ReachedFolder on Linux, for the platform's own code that lists
// and opens through it (Linux only).
#pragma once

#include <optional>
#include <vector>

#include "platform/file_id.h"
#include "platform/posix/fd.h"
#include "platform/reached_folder.h"

namespace vi::platform {

struct ReachedFolder::Impl {
  Fd fd;  // O_PATH: enough to open what lies below it, and the folder itself again
};

}  // namespace vi::platform
