#include "platform/posix/owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vi::platform {

void adopt_folder_owner(int fd, const std::filesystem::path& folder) {
  if (::geteuid() != 0) return;
  struct stat held {};
  if (::fstat(fd, &held) != 0) return;
  if (!S_ISDIR(held.st_mode) && !(S_ISREG(held.st_mode) && held.st_nlink == 1)) return;
  struct stat parent {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &parent) != 0 || parent.st_uid == 0) return;
  if (held.st_uid == parent.st_uid && held.st_gid == parent.st_gid) return;
  (void)::fchown(fd, parent.st_uid, parent.st_gid);
}

}  // namespace vi::platform
