#include "platform/network_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd.h"
#include "platform/posix/network_fs.h"

namespace vi::platform {

namespace {

// File system magic numbers as statfs reports them (linux/magic.h and the
// file systems' own headers): what is left when the mount table does not
// name the device. FUSE counts here, as fuse and fuseblk look the same.
constexpr unsigned long kNetworkFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kernel)
    0x73757245,  // Coda
    0x564C,      // NCP
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x65735546,  // FUSE
};

}  // namespace

bool network_file_system(dev_t dev, unsigned long magic, std::string_view mount_table) {
  if (auto type = mount_type_of_device(mount_table, major(dev), minor(dev))) return is_network_mount_type(*type);
  const auto type = static_cast<unsigned long>(static_cast<unsigned int>(magic));
  for (unsigned long known : kNetworkFileSystems) {
    if (type == known) return true;
  }
  return false;
}

std::string read_mount_table() {
  Result<Fd> opened = open_retrying(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (!opened) return {};
  const int fd = opened->get();  // closed with `opened`
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool is_network_path(const std::filesystem::path& folder) {
  struct stat st {};
  struct statfs fs {};
  int rc;
  do {
    rc = ::stat(folder.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  do {
    rc = ::statfs(folder.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  return network_file_system(st.st_dev, static_cast<unsigned long>(fs.f_type), read_mount_table());
}

}  // namespace vi::platform
