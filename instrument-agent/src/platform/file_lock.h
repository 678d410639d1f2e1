// An exclusive lock on a file, held by the system for this process: dropped
// with the object or when the process ends, however it ends, so a killed
// process never leaves a stale lock behind. Linux: flock; Windows: LockFileEx.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "platform/os_handle.h"

namespace vi::platform {

class FileLock {
 public:
  // Opens the file at `path` for reading only, creating it (mode 0600 on
  // Linux) when missing, never through a link, not inherited by programs
  // this process starts; a file that a root-run process creates in a folder
  // of another account goes to that account. Then takes the lock without
  // waiting: none when another process holds it. The file is never deleted.
  // A folder, FIFO or device in its place is refused at once with
  // kNotRegularFile (platform/fs.h). Errors: operating-system errors without
  // context.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  // Closing it drops the lock; the file stays for the next holder.
  OsHandle handle_;
};

}  // namespace vi::platform
