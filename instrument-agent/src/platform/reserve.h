// Disk space set aside for a file before the moment it is written, for a
// write that must not fail then for want of space: the room is taken from
// the volume beforehand, in a file of its own, and the new content is
// written into that room and renamed over the target.
//
// Errors are operating-system errors ("{system message} (os error {code})")
// without context: callers add the path and the operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/os_handle.h"

namespace vi::platform {

// A file that holds disk space for another file's next content. Its name is
// its own, so no other writer opens, empties or replaces it, and the
// temporary siblings of write_atomic (and their locks) are never involved.
// The file is removed when the reserve is dropped unused, and by a replace
// that fails; so nothing is left after any failure (a killed process leaves
// it behind). One thread at a time.
class SpaceReserve {
 public:
  // Creates the file `path`, which must not exist yet, empty. `owner_only`:
  // only its owner may read it (Linux: mode 0600 before a byte is written),
  // as write_atomic_private gives its target. Nothing is left on failure.
  static Result<SpaceReserve> create(const std::filesystem::path& path, bool owner_only);

  SpaceReserve(SpaceReserve&& other) noexcept;
  SpaceReserve& operator=(SpaceReserve&&) = delete;
  SpaceReserve(const SpaceReserve&) = delete;
  ~SpaceReserve();

  // Makes the file `bytes` long with every byte allocated on the volume (no
  // sparse file) and flushed, so that a full volume or a quota shows here.
  // On failure the file stays until the reserve is dropped.
  Result<void> fill(std::uint64_t bytes);

  // Replaces `target` whole with `content`, as write_atomic does: written
  // into the reserved space (growing the file when the content is longer
  // than the room), cut to its length, flushed, renamed over the target,
  // the rename flushed too. A reader of the target sees the old or the new
  // content whole. A folder in the target's place fails with kNotRegularFile
  // (platform/fs.h). The reserve is used up: after a failure its file is gone
  // and the target keeps its content.
  Result<void> replace(const std::filesystem::path& target, std::string_view content);

 private:
  SpaceReserve(std::filesystem::path path, OsHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}
  // Removes the file while it is still open, then closes it.
  void discard();

  std::filesystem::path path_;  // empty once used up
  OsHandle handle_;
};

}  // namespace vi::platform
