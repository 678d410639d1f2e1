// What holds a ReachedFolder on Windows, for the platform's own code that
// lists and opens through it (Windows only).
#pragma once

#include <optional>
#include <vector>

#include "platform/file_id.h"
#include "platform/reached_folder.h"
#include "platform/windows/way.h"

namespace vi::platform {

struct ReachedFolder::Impl {
  way::NodePtr folder;  // opened by the system's lookups, with way::kListRights
};

}  // namespace vi::platform
