// Listing one folder at a time: the one listing of each system, for walking
// watched folders and for every folder that the platform's own code holds
// open (posix/listing.h, windows/listing.h). A walk keeps one listing open per
// folder level; a subfolder is listed through its parent's listing, so no
// path length limit applies on the way down.
//
// Errors are operating-system errors ("{system message} (os error {code})")
// without context; callers add the path. One thread at a time per listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/file_id.h"
#include "platform/paths.h"
#include "platform/reached_folder.h"

namespace vi::platform {

enum class EntryKind {
  File,
  Folder,
  // A symbolic link, junction or mount point: never followed.
  Link,
  // A device, pipe or socket: nothing to read as a file.
  Other,
};

struct EntryInfo {
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  // Last-write time by the rule of FileInfo::mtime_ns.
  std::int64_t mtime_ns = 0;
  // The entry's own identity (a link's, not its target's), read with the
  // rest at no extra cost; none where the system gave the entry's attributes
  // only (Windows, an entry that cannot be opened) or gives no identity (see
  // file_id).
  std::optional<FileId> id;
};

class DirListing {
 public:
  // Lists the folder held by `folder`, whatever its name leads to now.
  static Result<DirListing> open(const ReachedFolder& folder);

  DirListing(DirListing&&) noexcept;
  DirListing& operator=(DirListing&&) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The subfolder `name` of this folder, whose full path is `path` (in the
  // platform's own form); a link there is not followed.
  Result<DirListing> open_child(NativeStringView name, NativeStringView path) const;

  // The next entry's name, in the order the system lists them, valid until
  // the next call; none at the end. "." and ".." are never returned. After
  // an error the listing is done.
  Result<std::optional<NativeStringView>> next();

  // Every name that next() has still to give, in the same order. Errors: as
  // next's.
  Result<std::vector<NativeString>> rest();

  // The entry `name` of this folder (full path `path`) as it is now, not
  // following links. Asked right after next() gave `name`: where no call
  // takes `path` (path_too_long on Windows) the listing's own record of the
  // entry answers, without an identity.
  Result<EntryInfo> info(NativeStringView name, NativeStringView path) const;

  // For the platform's own code, which lists the folders it holds.
  struct Impl;
  explicit DirListing(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vi::platform
