// File descriptors owned by the program (Linux only).
#pragma once

#include <unistd.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_handle.h"

namespace vi::platform {

struct FdTraits {
  using Native = int;
  static int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  // Linux closes the descriptor even when close is interrupted, so EINTR
  // is no failure (and closing again could close another thread's file).
  static bool close(int fd) { return ::close(fd) == 0 || errno == EINTR; }
};

// A descriptor closed when dropped; closing it also drops any flock or
// lease held through it.
using Fd = UniqueHandle<FdTraits>;

// Opens `name` relative to the folder descriptor `dir` (AT_FDCWD for the
// current folder), as openat does with `flags` and `mode`, again whenever a
// signal interrupts it. Nothing is added to `flags`: O_CLOEXEC is the
// caller's to give. Errors: the system's, without context.
Result<Fd> open_retrying(int dir, const char* name, int flags, mode_t mode = 0);

// Opens one of the program's own files with `flags` (and `mode` when it may
// create it), never waiting and never inherited by a child: O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are added, so a FIFO or a device in the file's place
// cannot hold the open forever, and anything but a regular file is then
// refused with kNotRegularFile (platform/fs.h), also where the open itself
// refused it (a folder opened for writing, a FIFO without a reader).
// O_NONBLOCK is cleared again on the regular file. Another process's lease
// on a regular file is waited out while the kernel breaks it, as a blocking
// open waits. Errors: the system's, without context.
Result<Fd> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The same for `name` relative to the folder descriptor `dir` (AT_FDCWD for
// the current folder), as openat takes it.
Result<Fd> open_regular_at(int dir, const char* name, int flags, mode_t mode = 0);

// Writes all of `bytes` at the descriptor's position. Errors: the system's,
// without context.
Result<void> write_all(int fd, std::string_view bytes);

// Reads from the descriptor's position to the end; `st`, its status, sizes
// the buffer. Errors: the system's, without context.
Result<std::string> read_all(int fd, const struct stat& st);

// Flushes the folder of `target` after a rename into it: without this a power
// cut can bring back the old entry even though the new content was flushed.
// A file system that cannot flush a folder is no failure; the rename stands.
Result<void> sync_folder(const std::filesystem::path& target);

// A pipe, read end first, both ends closed on exec; `flags` adds to
// O_CLOEXEC (O_NONBLOCK, say). Errors: the system's, without context.
Result<std::pair<Fd, Fd>> make_pipe(int flags = 0);

}  // namespace vi::platform
