#include "agent/walk.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
#include "platform/file_id.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/trust.h"

namespace vi {

namespace {

using platform::DirListing;
using platform::EntryKind;
using platform::NativeString;
using platform::NativeStringView;

// A folder tree listed depth first: one open listing per level, never
// recursion on the call stack. `Data` is what the caller keeps for each
// folder it enters; the entry at hand is the last one next() moved to.
template <class Data>
class FolderTree {
 public:
  FolderTree(DirListing top, const std::filesystem::path& folder, Data data) {
    // The path type's own join: no separator after one that is there already.
    NativeString join = (folder / "").native();
    stack_.push_back(Folder{std::move(top), folder.native(), std::move(join), std::move(data)});
  }

  // Where the names below the top folder begin in an entry's path.
  std::size_t names_at() const { return stack_.front().join.size(); }

  // Moves to the next entry of the deepest folder still being listed,
  // leaving the folders that are done; false when none is left. A folder
  // whose listing fails is left after `failed(its path, the error)`.
  template <class Failed>
  bool next(Failed&& failed) {
    while (!stack_.empty()) {
      Folder& folder = stack_.back();
      auto name = folder.listing.next();
      if (name && name->has_value()) {
        name_ = **name;
        path_.assign(folder.join).append(name_);
        return true;
      }
      if (!name) failed(NativeStringView(folder.path), name.error());
      stack_.pop_back();
    }
    return false;
  }

  NativeStringView name() const { return name_; }
  const NativeString& path() const { return path_; }
  // What the caller keeps for the folder of the entry.
  const Data& folder() const { return stack_.back().data; }
  Result<platform::EntryInfo> info() const { return stack_.back().listing.info(name_, path_); }

  // Enters the entry, a folder: its entries come next. The entry's name,
  // path and folder data are not valid after this.
  Result<void> enter(Data data) {
    VI_ASSIGN(child, stack_.back().listing.open_child(name_, path_));
    NativeString join = path_ + std::filesystem::path::preferred_separator;
    stack_.push_back(Folder{std::move(child), std::move(path_), std::move(join), std::move(data)});
    return {};
  }

 private:
  struct Folder {
    DirListing listing;
    NativeString path;
    NativeString join;  // `path` followed by a separator when it needs one, ready for a name
    Data data;
  };
  std::vector<Folder> stack_;
  NativeStringView name_;
  NativeString path_;
};

// What the walk keeps for each folder it enters.
struct Place {
  std::string prefix;  // rel of the folder itself; empty for the watch folder
  std::size_t depth = 0;
  // The folder lies on the way down to the excluded folder: its names so far
  // are the first `depth` names of `Exclusion::below`.
  bool toward_excluded = false;
};

// Where the excluded folder lies, seen from the watch folder.
struct Exclusion {
  bool everything = false;                         // the watch folder is inside it
  bool key_folder = false;                         // the watch folder is inside the key folder
  std::optional<std::vector<NativeString>> below;  // the names down to it, when it lies below
};

Exclusion locate(const platform::ReachedFolder& folder, const ExcludedFolder* excluded) {
  Exclusion out;
  if (!excluded) return out;
  const platform::FolderKey watch = platform::folder_key(folder.path());
  const platform::FolderKey data = platform::folder_key(excluded->path);
  if (platform::is_same_or_inside(watch, data)) {
    out.everything = true;
    return out;
  }
  out.below = platform::names_below(data, watch);
  // By identity, for the spellings that text misses: a link on the way to
  // the watch folder or to the excluded folder, an 8.3 short name, a second
  // mount of it or of a folder in it. The way the hold was reached by is the
  // folder's real way, links resolved.
  for (const platform::FileId& id : folder.way()) {
    out.everything = out.everything || excluded->folders.contains(id);
    out.key_folder = out.key_folder || excluded->key_folders.contains(id);
  }
  return out;
}

bool holds(const FileIdSet& set, const std::optional<platform::FileId>& id) { return id && set.contains(*id); }

std::string message(NativeStringView path, const Error& error) { return native_to_text(path) + ": " + error.message(); }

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

std::string rel_of(const std::string& prefix, NativeStringView name) {
  std::string text = native_to_text(name);
  if (prefix.empty()) return text;
  return prefix + "/" + text;
}

// Adds the identities of `top`, of every folder in it and of every file in
// it; nothing when it cannot be read.
void read_identities(const std::filesystem::path& top, std::vector<platform::FileId>& folders,
                     std::vector<platform::FileId>& files) {
  auto held = platform::reach_folder(top, platform::trusted_accounts());
  if (!held || !held->id()) return;
  folders.push_back(*held->id());
  auto listing = DirListing::open(*held);
  if (!listing) return;
  struct Nothing {};
  FolderTree<Nothing> tree(std::move(*listing), top, Nothing{});
  while (tree.next([](NativeStringView, const Error&) {})) {
    auto info = tree.info();
    if (!info || !info->id) continue;
    if (info->kind == EntryKind::File) {
      files.push_back(*info->id);
    } else if (info->kind == EntryKind::Folder) {
      folders.push_back(*info->id);
      ignore_error(tree.enter(Nothing{}), "what cannot be listed is left out");
    }
  }
}

}  // namespace

ExcludedFolder read_excluded_folder(const std::filesystem::path& data_dir,
                                    const std::optional<std::filesystem::path>& key_folder) {
  std::vector<platform::FileId> folders;
  std::vector<platform::FileId> files;
  read_identities(data_dir, folders, files);
  std::vector<platform::FileId> key_folders;
  if (key_folder) read_identities(*key_folder, key_folders, files);
  return ExcludedFolder{data_dir, FileIdSet(std::move(folders)), FileIdSet(std::move(files)),
                       FileIdSet(std::move(key_folders))};
}

std::optional<std::filesystem::path> token_key_folder() {
  std::optional<std::filesystem::path> key = platform::protect_key_file();
  if (!key) return std::nullopt;
  return key->parent_path();
}

FileIdSet::FileIdSet(std::vector<platform::FileId> ids) : ids_(std::move(ids)) {
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

Result<void> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                               const ExcludedFolder* excluded, WalkResult& result) {
  auto held = platform::reach_folder(folder, platform::trusted_accounts());
  if (!held) {
    result.files.clear();
    result.messages.clear();
    result.too_long.clear();
    return fail(held.error());
  }
  return walk_watch_folder(*held, recursive, filter, excluded, result);
}

Result<void> walk_watch_folder(const platform::ReachedFolder& folder, bool recursive, const WatchFilter& filter,
                               const ExcludedFolder* excluded, WalkResult& result) {
  result.files.clear();
  result.messages.clear();
  result.too_long.clear();
  result.paths.clear();
  result.rels.clear();
  result.names_at = 0;
  result.inside_excluded = false;
  result.inside_key_folder = false;
  VI_ASSIGN(top, DirListing::open(folder));
  const Exclusion exclusion = locate(folder, excluded);
  if (exclusion.everything || exclusion.key_folder) {
    result.inside_excluded = exclusion.everything;
    result.inside_key_folder = !exclusion.everything;
    return {};
  }

  FolderTree<Place> tree(std::move(top), folder.path(), Place{{}, 0, exclusion.below.has_value()});
  result.names_at = tree.names_at();
  const auto failed = [&result](NativeStringView path, const Error& error) {
    result.messages.push_back(message(path, error));
  };
  while (tree.next(failed)) {
    const Place& at = tree.folder();
    const NativeStringView name = tree.name();
    const NativeString& path = tree.path();

    bool child_toward_excluded = false;
    if (at.toward_excluded) {
      const std::vector<NativeString>& below = *exclusion.below;
      if (platform::fold_name(name) == below[at.depth]) {
        if (at.depth + 1 == below.size()) continue;  // the excluded folder itself
        child_toward_excluded = true;
      }
    }

    auto info = tree.info();
    if (!info) {
      failed(path, info.error());
      continue;
    }
    // A file's rel, kept in result.rels unless the file is left out.
    std::string_view rel;
    const bool is_folder = info->kind == EntryKind::Folder;
    if (info->kind == EntryKind::File) {
      rel = add_rel(result.rels, at.prefix, name);
      if (!watch_accepts(filter, rel)) {
        result.rels.drop_last(rel);
        continue;
      }
    } else if (!is_folder || !recursive || name.starts_with(platform::NativeChar('.'))) {
      continue;  // links, devices, and folders not to be entered
    }

    // The metadata just read holds the identity: no extra call per entry.
    if (excluded && holds(is_folder ? excluded->folders : excluded->files, info->id)) {
      result.messages.push_back(native_to_text(path) + (is_folder ? ": the agent's data folder or a folder in it, skipped"
                                                                  : ": one of the agent's own files, skipped"));
    } else if (excluded && is_folder && holds(excluded->key_folders, info->id)) {
      result.messages.push_back(native_to_text(path) + ": the folder of the agent's key, skipped");
    } else if (platform::path_too_long(path)) {
      result.too_long.push_back(result.paths.add(path));
    } else if (is_folder) {
      Place child{rel_of(at.prefix, name), at.depth + 1, child_toward_excluded};
      if (auto entered = tree.enter(std::move(child)); !entered) failed(path, entered.error());
      continue;
    } else {
      result.files.push_back(WalkedFile{result.paths.add(path), info->size, info->mtime_ns, rel, info->id});
      continue;
    }
    result.rels.drop_last(rel);  // a file left out; nothing for a folder
  }

  std::sort(result.files.begin(), result.files.end(), [](const WalkedFile& a, const WalkedFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.rel < b.rel;
  });
  return {};
}

}  // namespace vi
