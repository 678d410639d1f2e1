// Files that a command run as root creates in a folder that belongs to
// another account (the data folder of a service) go to that account, as the
// inherited permissions of the folder give them to the service's account on
// Windows: otherwise the service could no longer write them.
#pragma once

#include <filesystem>

namespace vi::platform {

// When this process runs as root and `folder` belongs to another account,
// gives the file or folder open as `fd` (just created or written in `folder`,
// opened without following a link) that owner and group. A file with more
// than one link is left alone: it may be another file's second name. Failures
// are ignored: the file then stays root's, as it was.
void adopt_folder_owner(int fd, const std::filesystem::path& folder);

// The same for the folder open as `folder_fd`.
void adopt_folder_owner_at(int fd, int folder_fd);

}  // namespace vi::platform
