// The folder walk: the candidate files of one watched folder with their size
// and modification time, oldest first. It enters subfolders only for a
// recursive watch, never folders whose names begin with ".", never links or
// junctions, and never the excluded folder (the agent's data folder), which
// is compared by the rule of platform::is_same_or_inside, so a relative or
// differently spelled data folder is kept out too, and by identity
// (platform::file_id), so a link on the way to either folder, an 8.3 short
// name or a second mount does not let the walk in. A watch folder that is or
// lies in the excluded folder lists nothing.
//
// Blocking; runs on the scan's thread. Depth costs one open listing per
// level, never recursion on the call stack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/filter.h"
#include "base/error.h"
#include "platform/paths.h"

namespace vi {

struct WalkedFile {
  // The watch folder joined with the names down to the file, in the
  // platform's own form (not text; a std::filesystem::path names the file).
  platform::NativeString path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;   // nanoseconds since 1970 by the platform's rule (0 before 1970)
  std::string rel;             // the names as text (U+FFFD for what is not), joined by "/"
};

struct WalkResult {
  // By mtime_ns, then by rel byte by byte (a text before its extensions).
  std::vector<WalkedFile> files;
  // One "{path}: {system error}" per entry or folder that could not be
  // examined, in the order met.
  std::vector<std::string> messages;
};

// Walks `folder`. Fails only when `folder` itself cannot be listed, with the
// system's error; everything below it that fails becomes a message.
Result<WalkResult> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                                     const std::optional<std::filesystem::path>& excluded);

// The same walk into `out`, whose contents it replaces: a caller that walks
// the same tree again and again (the scan) hands back the last result, so
// its vectors and strings are filled again rather than allocated anew. On
// failure `out` holds no files and no messages.
Result<void> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                               const std::optional<std::filesystem::path>& excluded, WalkResult& out);

}  // namespace vi
