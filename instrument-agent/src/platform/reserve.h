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
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os_handle.h"

namespace vi::platform {

// The payload of a replace's error that comes after the rename: the target
// holds the new content whole, but what completes the replacement failed
// (Linux: closing the file or flushing its folder, without which a power cut
// may bring the old entry back; Windows: closing the file).
struct NewContentInPlace : ErrorPayload {};
inline bool is_new_content_in_place(const Error& error) { return error.find<NewContentInPlace>() != nullptr; }

// A file that holds disk space for another file's next content. Its name is
// its own, so no other writer opens, empties or replaces it, and the
// temporary siblings of write_atomic (and their locks) are never involved.
// The file is removed when the reserve is dropped unused, and by a replace
// that fails before its rename; so nothing is left after any failure but
// one: a killed process leaves it behind, for remove_abandoned_reserve. While the object lives its
// file is held (Linux: an exclusive flock; Windows: a handle open for
// writing), and that removal takes the same hold before it removes anything,
// so it never removes a reserve in use. One thread at a time.
class SpaceReserve {
 public:
  // Creates an empty file of its own in `folder`, named `prefix` followed by
  // 16 random lower-case hexadecimal digits (another name is drawn when one
  // is taken), and holds it. Only its owner may read it, as write_atomic
  // makes its files (Linux: mode 0600 before a byte is written). Nothing is
  // left on failure.
  static Result<SpaceReserve> create(const std::filesystem::path& folder, std::string_view prefix);

  SpaceReserve(SpaceReserve&& other) noexcept;
  SpaceReserve& operator=(SpaceReserve&&) = delete;
  SpaceReserve(const SpaceReserve&) = delete;
  ~SpaceReserve();

  // The reserve file; empty once used up.
  const std::filesystem::path& path() const { return path_; }

  // Makes the file `bytes` long with every byte allocated on the volume (no
  // sparse file) and flushed, so that a full volume or a quota shows here.
  // On failure the file stays until the reserve is dropped.
  Result<void> fill(std::uint64_t bytes);

  // Replaces `target` whole with `content`, as write_atomic does: written
  // into the reserved space (growing the file when the content is longer
  // than the room), cut to its length, flushed, renamed over the target,
  // the rename flushed too. A reader of the target sees the old or the new
  // content whole. A folder in the target's place fails with kNotRegularFile
  // (platform/fs.h). The reserve is used up. A failure up to the rename
  // leaves the target with its content and removes the reserve's file; one
  // after it ("the new content is in place, but the replacement did not
  // complete: {cause}") carries NewContentInPlace: the target then holds
  // `content`.
  Result<void> replace(const std::filesystem::path& target, std::string_view content);

 private:
  SpaceReserve(std::filesystem::path path, OsHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}
  // The part of replace up to the rename, after which the file is the
  // target's (path_ is empty); on failure the file is discarded.
  Result<void> rename_over(const std::filesystem::path& target, std::string_view content);
  // The rest: the file closed and, where the system needs it, the rename
  // flushed.
  Result<void> complete(const std::filesystem::path& target);
  // Removes the file while it is still open and held, then closes it.
  void discard();

  std::filesystem::path path_;  // empty once used up
  OsHandle handle_;
};

// The name of a new reserve file: `prefix` followed by 16 random lower-case
// hexadecimal digits. Errors: the random source's.
Result<std::string> new_reserve_name(std::string_view prefix);

// True when `name` is such a name: `prefix` and 16 lower-case hexadecimal
// digits, nothing more.
bool is_reserve_name(std::string_view name, std::string_view prefix);

// Removes the reserve file `path` that a SpaceReserve left when its process
// ended without dropping it: true when it was removed; false when a live
// SpaceReserve still holds it, or nothing (or no regular file) is there.
// Errors (the file cannot be opened, say, being another account's): the
// system's, without context.
Result<bool> remove_abandoned_reserve(const std::filesystem::path& path);

// For tests: while set, `after_rename` runs whenever a replace has renamed
// its file over a target, on the replacing thread, and an error it returns
// becomes that replace's as a failure to complete it would: the way to see
// what a folder that cannot be flushed does. An empty function removes it.
// Set while no replace runs.
using AfterRename = std::function<Result<void>(const std::filesystem::path& target)>;
void set_after_rename(AfterRename after_rename);

// Fails when a rename over `target` would be refused for a reason that shows
// beforehand. Linux: the target or its folder marked immutable or
// append-only; a sticky folder where neither the folder nor the target
// belongs to this account. Windows: a read-only target; a target that another
// program holds open for its data or its deletion, whatever it shares (given
// a short while to let go, as a replace is): "another program holds it open".
// A handle open only for attributes, access rules or none at all does not
// show, and stops no replace either. No target is no failure, and neither is
// what cannot be examined (the rename then says). Errors without context:
// the system's, or a text that says why.
Result<void> check_replaceable(const std::filesystem::path& target);

// The start of the name to which a replace on Windows moves its target aside
// where the system cannot rename over a file that another program holds open:
// "." + the target's file name + ".replaced-"; 16 random lower-case
// hexadecimal digits follow (is_reserve_name). The moved file is deleted once
// the new one has taken the target's name; a process killed in between
// leaves it, and no target.
std::string moved_aside_prefix(const std::filesystem::path& target);

// Puts `aside`, a file that a replace moved aside from `target`, back in its
// place when no target is there, else removes it (the target is the newer
// file). Errors: the system's, without context.
Result<void> put_back_moved_aside(const std::filesystem::path& aside, const std::filesystem::path& target);

// For tests: the accesses that Windows leaves out of its sharing rules, as
// search indexers, virus scanners and property readers open files: nothing,
// attributes, access rules, waiting (Windows' values).
struct MetadataAccess {
  const char* name;
  std::uint32_t windows_access;
};
inline constexpr MetadataAccess kMetadataAccesses[] = {
    {"Nothing", 0}, {"Attributes", 0x80}, {"AccessRules", 0x20000}, {"Synchronize", 0x100000}};

// For tests: opens the file `path` as such a program does, asking for
// `access` alone (Linux: for reading) and sharing everything; it stays open
// while the handle lives. Errors: the system's, without context.
Result<OsHandle> open_for_metadata(const std::filesystem::path& path, MetadataAccess access);

}  // namespace vi::platform
