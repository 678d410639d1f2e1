#include "agent/walk.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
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
};

Exclusion locate(const std::filesystem::path& folder, const ExcludedFolder* excluded) {
  Exclusion out;
  if (!excluded) return out;
  const platform::FolderKey watch = platform::folder_key(folder);
  const platform::FolderKey data = platform::folder_key(excluded->path);
  if (platform::is_same_or_inside(watch, data)) {
    out.everything = true;
    return out;
  }
  out.below = platform::names_below(data, watch);
  // By identity, for the spellings that text misses: a link on the way to
  // the watch folder or to the excluded folder, an 8.3 short name, a second
  // mount of it or of a folder in it.
  if (!excluded->folders.empty()) out.everything = platform::lies_in(folder, excluded->folders.ids());
  return out;
}

bool holds(const FileIdSet& set, const std::optional<platform::FileId>& id) { return id && set.contains(*id); }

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

ExcludedFolder read_excluded_folder(const std::filesystem::path& data_dir) {
  std::vector<platform::FileId> folders;
  std::vector<platform::FileId> files;
  auto top_id = platform::file_id(data_dir);
  if (!top_id) return ExcludedFolder{data_dir, {}, {}};
  folders.push_back(*top_id);
  if (auto top = DirListing::open(data_dir)) {
    struct Level {
      DirListing listing;
      NativeString join;
    };
    std::vector<Level> stack;
    stack.push_back(Level{std::move(*top), (data_dir / "").native()});
    NativeString path;
    while (!stack.empty()) {
      Level& level = stack.back();
      auto next = level.listing.next();
      if (!next || !next->has_value()) {
        stack.pop_back();
        continue;
      }
      const platform::NativeStringView name = **next;
      path.assign(level.join).append(name);
      auto info = level.listing.info(name, path);
      if (!info || !info->id) continue;
      if (info->kind == EntryKind::File) {
        files.push_back(*info->id);
      } else if (info->kind == EntryKind::Folder) {
        folders.push_back(*info->id);
        auto child = level.listing.open_child(name, path);
        // `level` is not used after this: the push may move it.
        if (child) stack.push_back(Level{std::move(*child), path + std::filesystem::path::preferred_separator});
      }
    }
  }
  return ExcludedFolder{data_dir, FileIdSet(std::move(folders)), FileIdSet(std::move(files))};
}

FileIdSet::FileIdSet(std::vector<platform::FileId> ids) : ids_(std::move(ids)) {
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  for (const platform::FileId& id : ids_) {
    const std::uint32_t h = hash(id);
    bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
  }
}

Result<WalkResult> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                                     const std::optional<std::filesystem::path>& excluded) {
  WalkResult result;
  VI_TRY(walk_watch_folder(folder, recursive, filter, excluded, result));
  return result;
}

Result<void> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                               const std::optional<std::filesystem::path>& excluded, WalkResult& result) {
  const ExcludedFolder* none = nullptr;
  if (!excluded) return walk_watch_folder(folder, recursive, filter, none, result);
  const ExcludedFolder read = read_excluded_folder(*excluded);
  return walk_watch_folder(folder, recursive, filter, &read, result);
}

Result<void> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                               const ExcludedFolder* excluded, WalkResult& result) {
  result.files.clear();
  result.messages.clear();
  result.too_long.clear();
  result.paths.clear();
  result.rels.clear();
  result.names_at = 0;
  result.inside_excluded = false;
  VI_ASSIGN(top, DirListing::open(folder));
  const Exclusion exclusion = locate(folder, excluded);
  if (exclusion.everything) {
    result.inside_excluded = true;
    return {};
  }

  std::vector<Frame> stack;
  // The path type's own join: no separator after one that is there already.
  NativeString top_join = (folder / "").native();
  result.names_at = top_join.size();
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
        if (excluded && holds(excluded->folders, info->id)) {
          result.messages.push_back(native_to_text(path) + ": the agent's data folder or a folder in it, skipped");
          break;
        }
        if (platform::path_too_long(path)) {
          result.too_long.push_back(result.paths.add(path));
          break;
        }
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
        if (!watch_accepts(filter, rel)) {
          result.rels.drop_last(rel);
          break;
        }
        if (excluded && holds(excluded->files, info->id)) {
          result.messages.push_back(native_to_text(path) + ": one of the agent's own files, skipped");
          result.rels.drop_last(rel);
          break;
        }
        if (platform::path_too_long(path)) {
          result.too_long.push_back(result.paths.add(path));
          result.rels.drop_last(rel);
          break;
        }
        result.files.push_back(WalkedFile{result.paths.add(path), info->size, info->mtime_ns, rel, info->id});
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
