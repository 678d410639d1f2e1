/*
 * When the process runs as root, hands entries just made in another account's folder to that
 * folder's owner and group. Both entry points only stat the folder and pass it to adopt_owner.
 * create_private_file makes a new 0600 file and adopts it the same way.
 */
#include "platform/posix/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_owner.h"

namespace vi::platform {

namespace {

void adopt_owner(int fd, const struct stat& parent) {
  // A folder that root owns needs no change.
  if (parent.st_uid == 0) return;
  struct stat held {};
  if (::fstat(fd, &held) != 0) return;
  // Only folders and regular files with one link are changed; devices, FIFOs and files with a
  // second name are left alone.
  if (!S_ISDIR(held.st_mode) && !(S_ISREG(held.st_mode) && held.st_nlink == 1)) return;
  if (held.st_uid == parent.st_uid && held.st_gid == parent.st_gid) return;
  // Best effort, as owner.h says: a failure leaves the file root's, as it was.
  (void)::fchown(fd, parent.st_uid, parent.st_gid);
}

}  // namespace

void adopt_folder_owner(int fd, const std::filesystem::path& folder) {
  if (::geteuid() != 0) return;
  struct stat parent {};
  // A bare name such as "token.bin" has an empty parent_path, which stands for the current folder.
  if (::stat(folder.empty() ? "." : folder.c_str(), &parent) != 0) return;
  adopt_owner(fd, parent);
}

void adopt_folder_owner_at(int fd, int folder_fd) {
  if (::geteuid() != 0) return;
  struct stat parent {};
  if (::fstat(folder_fd, &parent) != 0) return;
  adopt_owner(fd, parent);
}

void create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  adopt_folder_owner(fd, file.parent_path());
  ::close(fd);
}

}  // namespace vi::platform
