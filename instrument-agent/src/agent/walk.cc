#include "agent/walk.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/paths.h"

namespace vi {

namespace {

using platform::DirListing;
using platform::EntryKind;
using platform::NativeString;

struct Frame {
  DirListing listing;
  std::filesystem::path dir;
  std::string prefix;  // rel of the folder itself; empty for the watch folder
  std::size_t depth = 0;
  // The folder lies on the way down to the excluded folder: its names so far
  // are the first `depth` names of `Exclusion::below`.
  bool toward_excluded = false;
};

// Where the excluded folder lies, seen from the watch folder.
struct Exclusion {
  bool everything = false;                       // the watch folder is inside it
  std::optional<std::vector<NativeString>> below;  // the names down to it, when it lies below
};

Exclusion locate(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& excluded) {
  Exclusion out;
  if (!excluded) return out;
  const platform::FolderKey watch = platform::folder_key(folder);
  const platform::FolderKey data = platform::folder_key(*excluded);
  if (platform::is_same_or_inside(watch, data)) {
    out.everything = true;
  } else {
    out.below = platform::names_below(data, watch);
  }
  return out;
}

std::string message(const std::filesystem::path& path, const Error& error) {
  return path_to_text(path) + ": " + error.message();
}

}  // namespace

Result<WalkResult> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                                     const std::optional<std::filesystem::path>& excluded) {
  auto top = DirListing::open(folder);
  if (!top) return std::unexpected(top.error());
  WalkResult result;
  const Exclusion exclusion = locate(folder, excluded);
  if (exclusion.everything) return result;

  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(*top), folder, {}, 0, exclusion.below.has_value()});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    auto next = frame.listing.next();
    if (!next) {
      result.messages.push_back(message(frame.dir, next.error()));
      stack.pop_back();
      continue;
    }
    if (!next->has_value()) {
      stack.pop_back();
      continue;
    }
    const NativeString& name = **next;

    bool child_toward_excluded = false;
    if (frame.toward_excluded) {
      const std::vector<NativeString>& below = *exclusion.below;
      if (platform::fold_name(name) == below[frame.depth]) {
        if (frame.depth + 1 == below.size()) continue;  // the excluded folder itself
        child_toward_excluded = true;
      }
    }

    std::filesystem::path path = frame.dir / name;
    auto info = frame.listing.info(name, path);
    if (!info) {
      result.messages.push_back(message(path, info.error()));
      continue;
    }
    const std::string name_text = path_to_text(std::filesystem::path(name));
    switch (info->kind) {
      case EntryKind::Link:
      case EntryKind::Other:
        break;
      case EntryKind::Folder: {
        if (!recursive || name_text.starts_with('.')) break;
        auto child = frame.listing.open_child(name, path);
        if (!child) {
          result.messages.push_back(message(path, child.error()));
          break;
        }
        std::string prefix = frame.prefix.empty() ? name_text : frame.prefix + "/" + name_text;
        const std::size_t depth = frame.depth + 1;
        // `frame` is not used after this: the push may move it.
        stack.push_back(Frame{std::move(*child), std::move(path), std::move(prefix), depth, child_toward_excluded});
        break;
      }
      case EntryKind::File: {
        std::string rel = frame.prefix.empty() ? name_text : frame.prefix + "/" + name_text;
        if (watch_accepts(filter, rel)) {
          result.files.push_back(WalkedFile{std::move(path), info->size, info->mtime_ns, std::move(rel)});
        }
        break;
      }
    }
  }

  std::sort(result.files.begin(), result.files.end(), [](const WalkedFile& a, const WalkedFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.rel < b.rel;
  });
  return result;
}

}  // namespace vi
