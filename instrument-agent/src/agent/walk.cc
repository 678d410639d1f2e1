#include "agent/walk.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/file_id.h"
#include "platform/paths.h"

namespace vi {

namespace {

using platform::DirListing;
using platform::EntryKind;
using platform::NativeString;

struct Frame {
  DirListing listing;
  NativeString dir;
  NativeString join;   // `dir` followed by a separator when it needs one, ready for a name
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
  // Its identity, for the spellings that text misses: a link on the way to
  // the watch folder or to the excluded folder, an 8.3 short name, a second
  // mount. None when it cannot be read (it does not exist).
  std::optional<platform::FileId> id;
};

Exclusion locate(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& excluded) {
  Exclusion out;
  if (!excluded) return out;
  const platform::FolderKey watch = platform::folder_key(folder);
  const platform::FolderKey data = platform::folder_key(*excluded);
  if (platform::is_same_or_inside(watch, data)) {
    out.everything = true;
    return out;
  }
  out.below = platform::names_below(data, watch);
  if (auto id = platform::file_id(*excluded)) {
    out.everything = platform::lies_in(folder, *id);
    out.id = *id;
  }
  return out;
}

std::string message(platform::NativeStringView path, const Error& error) {
  return native_to_text(path) + ": " + error.message();
}

// The rel of `name` below `prefix`, kept in `rels`. A template so that the
// branch for names that are bytes is not compiled where names are wide.
template <class C>
std::string_view add_rel(TextBlocks<char>& rels, const std::string& prefix, std::basic_string_view<C> name) {
  const std::string_view slash = prefix.empty() ? std::string_view() : std::string_view("/");
  if constexpr (std::is_same_v<C, char>) {
    // Names are nearly always valid text: then they are their own text.
    if (is_valid_text(name)) return rels.add(prefix, slash, name);
  }
  return rels.add(prefix, slash, native_to_text(name));
}

std::string rel_of(const std::string& prefix, platform::NativeStringView name) {
  std::string text = native_to_text(name);
  if (prefix.empty()) return text;
  return prefix + "/" + text;
}

}  // namespace

Result<WalkResult> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                                     const std::optional<std::filesystem::path>& excluded) {
  WalkResult result;
  VI_TRY(walk_watch_folder(folder, recursive, filter, excluded, result));
  return result;
}

Result<void> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                               const std::optional<std::filesystem::path>& excluded, WalkResult& result) {
  result.files.clear();
  result.messages.clear();
  result.paths.clear();
  result.rels.clear();
  VI_ASSIGN(top, DirListing::open(folder));
  const Exclusion exclusion = locate(folder, excluded);
  if (exclusion.everything) return {};

  std::vector<Frame> stack;
  // The path type's own join: no separator after one that is there already.
  NativeString top_join = (folder / "").native();
  stack.push_back(Frame{std::move(top), folder.native(), std::move(top_join), {}, 0, exclusion.below.has_value()});
  // The path of the entry at hand.
  NativeString path;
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
    const platform::NativeStringView name = **next;

    bool child_toward_excluded = false;
    if (frame.toward_excluded) {
      const std::vector<NativeString>& below = *exclusion.below;
      if (platform::fold_name(name) == below[frame.depth]) {
        if (frame.depth + 1 == below.size()) continue;  // the excluded folder itself
        child_toward_excluded = true;
      }
    }

    path.assign(frame.join).append(name);
    auto info = frame.listing.info(name, path);
    if (!info) {
      result.messages.push_back(message(path, info.error()));
      continue;
    }
    switch (info->kind) {
      case EntryKind::Link:
      case EntryKind::Other:
        break;
      case EntryKind::Folder: {
        if (!recursive || name.starts_with(platform::NativeChar('.'))) break;
        // The metadata just read holds the identity: no extra call per folder.
        if (exclusion.id && info->id && *info->id == *exclusion.id) break;
        auto child = frame.listing.open_child(name, path);
        if (!child) {
          result.messages.push_back(message(path, child.error()));
          break;
        }
        std::string prefix = rel_of(frame.prefix, name);
        const std::size_t depth = frame.depth + 1;
        NativeString join = path + std::filesystem::path::preferred_separator;
        // `frame` and `name` are not used after this: the push may move them.
        stack.push_back(Frame{std::move(*child), std::move(path), std::move(join), std::move(prefix), depth,
                              child_toward_excluded});
        break;
      }
      case EntryKind::File: {
        const std::string_view rel = add_rel(result.rels, frame.prefix, name);
        if (watch_accepts(filter, rel)) {
          result.files.push_back(WalkedFile{result.paths.add(path), info->size, info->mtime_ns, rel});
        } else {
          result.rels.drop_last(rel);
        }
        break;
      }
    }
  }

  std::sort(result.files.begin(), result.files.end(), [](const WalkedFile& a, const WalkedFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.rel < b.rel;
  });
  return {};
}

}  // namespace vi
