// Telling folders apart by what the file system holds, not by how their paths
// are spelled. A symbolic link, a second mount of a folder, an 8.3 short name
// or a junction gives one folder several spellings; its identity stays one:
// device and inode on Linux, volume serial number and file index on Windows.
// The text comparison of paths.h remains the first check; this one catches
// the spellings that text cannot.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.h"

namespace vi::platform {

struct FileId {
  std::uint64_t volume = 0;  // Linux: st_dev; Windows: the volume serial number
  std::uint64_t file = 0;    // Linux: st_ino; Windows: the file index

  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// What tells one version of a file from another without reading it: which
// file it is, and when its contents or metadata last changed by the system's
// own clock (Linux st_ctime, Windows ChangeTime). A write, a change of its
// times or its rights, or a rename moves the change time to the present; no
// call sets it back on Linux, and on Windows only one who may write the
// file's attributes (who may write the file itself as well). A file put in
// another's place has another identity or, where the system reuses the
// number, a change time of its own making.
struct FileStamp {
  FileId id;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The identity of the file or folder at `path`, following links. Errors are
// operating-system errors without context, or "the file system gives this
// file no identity" where it gives none (Windows: a file index of 0, which
// some network file systems give every file).
Result<FileId> file_id(const std::filesystem::path& path);

// True when the folder at `path` (links followed) is the folder `folder` or
// lies anywhere below it where the file system keeps it: the folder and each
// folder above its real location, up to the root, are compared with
// `folder`. A step that cannot be taken (a folder that cannot be opened)
// ends the search with false; callers keep their text comparison beside it.
// Costs one open per level.
bool lies_in(const std::filesystem::path& path, const FileId& folder);

// The same with several folders: true when the folder at `path` or a folder
// above its real location is any of `folders`. A second mount of a folder
// has the folder's identity, but the folder above the mount is where the
// mount is, not above the folder mounted: a caller that must keep out what
// lies below a second mount of a subfolder gives the subfolders' identities
// too.
bool lies_in(const std::filesystem::path& path, std::span<const FileId> folders);

// For tests of other spellings: `path` in its 8.3 short form on Windows, when
// the file system gives one that differs from the path as written; none
// otherwise (always none on Linux).
std::optional<std::filesystem::path> short_form(const std::filesystem::path& path);

}  // namespace vi::platform
