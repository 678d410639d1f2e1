// Listing a folder that the platform's own code holds open (Linux only),
// with the system's one listing (platform/dir_listing.h).
#pragma once

#include "base/error.h"
#include "platform/dir_listing.h"

namespace vi::platform {

// Lists the folder open as `dir` through an open of its own, so that the
// listing's position is its own and `dir` stays as it was. Errors: the
// system's, without context.
Result<DirListing> list_folder_at(int dir);

}  // namespace vi::platform
