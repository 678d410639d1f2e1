// A file opened for appending, for logs: every write lands at the file's
// current end, also while other processes append to the same file. Errors are
// operating-system errors ("{system message} (os error {code})") without
// context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/os_handle.h"

namespace vi::platform {

class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing (only its owner may
  // read it: on Linux mode 0600; on Windows the rules its folder hands down);
  // not inherited by child processes. A folder, FIFO or device in its place is refused at once
  // with kNotRegularFile (platform/fs.h). Neither the file nor the folder
  // that holds it is reached through a link (on Windows a symbolic link,
  // junction or mount point) at its own name: one there is refused with
  // kLinkInPath (platform/file.h); the names above that folder are followed.
  // Other processes may read, write, rename and delete it meanwhile.
  static Result<AppendFile> open(const std::filesystem::path& path);

  // One write call: the number of bytes written, which may be fewer than
  // given. One thread at a time.
  Result<std::size_t> write(std::string_view bytes);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  OsHandle handle_;
};

}  // namespace vi::platform
