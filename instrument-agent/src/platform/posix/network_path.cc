#include "platform/network_path.h"

#include <sys/vfs.h>

#include <cerrno>

namespace vi::platform {

namespace {

// File system magic numbers as statfs reports them (linux/magic.h and the
// file systems' own headers).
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
};

}  // namespace

bool is_network_path(const std::filesystem::path& folder) {
  struct statfs fs {};
  int rc;
  do {
    rc = ::statfs(folder.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  const auto type = static_cast<unsigned long>(static_cast<unsigned int>(fs.f_type));
  for (unsigned long magic : kNetworkFileSystems) {
    if (type == magic) return true;
  }
  return false;
}

}  // namespace vi::platform
