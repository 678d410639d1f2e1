// Listing a folder that the platform's own code holds open (Windows only),
// with the system's one listing (platform/dir_listing.h).
#pragma once

#include "base/error.h"
#include "platform/dir_listing.h"
#include "platform/windows/win.h"

namespace vi::platform {

// Lists the folder open as `dir` through an open of its own (the position
// of a listing belongs to the open), the folder itself even where it is a
// reparse point, never its target. Errors: the system's, without context.
Result<DirListing> list_folder(HANDLE dir);

}  // namespace vi::platform
