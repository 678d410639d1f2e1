// A file's identity on Linux, from its status (Linux only).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/file_id.h"

namespace vi::platform {

// The device and inode number of what `st` describes.
inline FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace vi::platform
