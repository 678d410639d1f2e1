// The folder walk: the candidate files of one watched folder with their size
// and modification time, oldest first. It enters subfolders only for a
// recursive watch, never folders whose names begin with ".", never links or
// junctions, and never the excluded folder (the agent's data folder), which
// is compared by the rule of platform::is_same_or_inside, so a relative or
// differently spelled data folder is kept out too, and by identity
// (platform::file_id), so a link on the way to either folder, an 8.3 short
// name or a second mount does not let the walk in. A watch folder that is or
// lies in the excluded folder lists nothing. By identity it also keeps out a
// second mount of any folder inside the excluded folder and a hard link to
// any file in it (the agent's token, settings, queue database and logs), and
// the same for the folder that holds the key that protects the token (Linux),
// wherever it lies.
//
// The watch folder is read through its hold (platform::reach_folder): it is
// reached without a link that another account owns, listed through the hold
// and never by its name again.
//
// Blocking; runs on the scan's thread. Depth costs one open listing per
// level, never recursion on the call stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/filter.h"
#include "base/error.h"
#include "platform/file_id.h"
#include "platform/paths.h"
#include "platform/reached_folder.h"

namespace vi {

// Text kept for the files of a walk in blocks that never move, so views of
// it stay valid as long as it lives, also when it is moved. Cleared for the
// next walk, it keeps its blocks and fills them again.
template <class C>
class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(TextBlocks&&) noexcept = default;
  TextBlocks& operator=(TextBlocks&&) noexcept = default;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;

  void clear() {
    block_ = 0;
    used_ = 0;
  }

  // A copy of `a` followed by `b` (and `c`), kept here.
  std::basic_string_view<C> add(std::basic_string_view<C> a, std::basic_string_view<C> b = {},
                                std::basic_string_view<C> c = {}) {
    const std::size_t n = a.size() + b.size() + c.size();
    C* at = room(n);
    std::copy(a.begin(), a.end(), at);
    std::copy(b.begin(), b.end(), at + a.size());
    std::copy(c.begin(), c.end(), at + a.size() + b.size());
    return {at, n};
  }

  // Gives back the room of the last add, which is no longer needed.
  void drop_last(std::basic_string_view<C> last) { used_ -= last.size(); }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  C* room(std::size_t n) {
    for (; block_ < blocks_.size(); ++block_, used_ = 0) {
      if (used_ + n <= blocks_[block_].size) {
        C* at = blocks_[block_].data.get() + used_;
        used_ += n;
        return at;
      }
    }
    const std::size_t size = std::max(kBlock, n);
    blocks_.push_back(Block{std::make_unique_for_overwrite<C[]>(size), size});
    block_ = blocks_.size() - 1;
    used_ = n;
    return blocks_.back().data.get();
  }

  struct Block {
    std::unique_ptr<C[]> data;
    std::size_t size = 0;
  };
  std::vector<Block> blocks_;
  std::size_t block_ = 0;  // the block being filled
  std::size_t used_ = 0;   // of that block
};

// The texts of a WalkedFile belong to the WalkResult that holds it: they are
// valid while that result lives and until it is walked into again.
struct WalkedFile {
  // The watch folder joined with the names down to the file, in the
  // platform's own form (not text; a std::filesystem::path names the file).
  platform::NativeStringView path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;   // nanoseconds since 1970 by the platform's rule (0 before 1970)
  std::string_view rel;        // the names as text (U+FFFD for what is not), joined by "/"
  // The identity the listing read with the size and time (none where it
  // read none: see platform::EntryInfo::id). Whoever opens the file later
  // tells by it whether the name still names the file that was listed.
  std::optional<platform::FileId> id;
};

// Move-only: its files view its own text.
struct WalkResult {
  WalkResult() = default;
  WalkResult(WalkResult&&) noexcept = default;
  WalkResult& operator=(WalkResult&&) noexcept = default;
  WalkResult(const WalkResult&) = delete;
  WalkResult& operator=(const WalkResult&) = delete;

  // By mtime_ns, then by rel byte by byte (a text before its extensions).
  std::vector<WalkedFile> files;
  // Where the names below the watch folder begin in each file's path: the
  // path from here on is the file's relative path in the platform's own
  // form, for opening it below the watch folder (InputFile::open_below).
  std::size_t names_at = 0;
  // The watch folder is the excluded folder or lies in it: nothing in it
  // was listed.
  bool inside_excluded = false;
  // The same for the folder of the token's key.
  bool inside_key_folder = false;
  // One "{path}: {system error}" per entry or folder that could not be
  // examined, and one "{path}: {why}" per entry kept out because it is one of
  // the excluded folder's, in the order met.
  std::vector<std::string> messages;
  // Files the filter accepts, and folders the walk would enter, whose paths
  // no system call takes (platform::path_too_long): nothing can be read from
  // them, and a folder's files are not looked for. In the order met.
  std::vector<platform::NativeStringView> too_long;

  // The files' texts: one block allocation per some thousand files rather
  // than two allocations per file.
  TextBlocks<platform::NativeChar> paths;
  TextBlocks<char> rels;
};

// Identities that a walk looks up once for every entry (a few dozen).
class FileIdSet {
 public:
  FileIdSet() = default;
  explicit FileIdSet(std::vector<platform::FileId> ids);

  bool contains(const platform::FileId& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  bool empty() const { return ids_.empty(); }
  const std::vector<platform::FileId>& ids() const { return ids_; }

 private:
  std::vector<platform::FileId> ids_;  // sorted, unique
};

// The folder that walks keep out (the agent's data folder) as it was when
// read: its path, and the identities of the folder itself, of every folder
// in it and of every file in it; and the identities of the folder that holds
// the token's key and of what is in it, which is kept out by identity alone.
struct ExcludedFolder {
  std::filesystem::path path;
  FileIdSet folders;
  FileIdSet files;  // the key folder's files too: they are the agent's own
  FileIdSet key_folders;
};

// Reads `data_dir`, and `key_folder` when given, for the walks of one scan
// pass: one listing per folder in them and one metadata read per entry,
// without following links. What cannot be read is left out (no identities
// at all for a folder that does not exist). Blocking.
ExcludedFolder read_excluded_folder(const std::filesystem::path& data_dir,
                                    const std::optional<std::filesystem::path>& key_folder = std::nullopt);

// The folder that holds (or would hold) the key that protects this account's
// token; none where the system keeps the keys (Windows) or the account has
// no place for one.
std::optional<std::filesystem::path> token_key_folder();

// Walks the held `folder` into `out`, whose contents it replaces: a caller
// that walks the same tree again and again (the scan) hands back the last
// result, so its vectors and text blocks are filled again rather than
// allocated anew. The files' paths begin with the path the folder was
// reached by. `excluded` is the folder to keep out as read_excluded_folder
// read it (the walks of one pass share one reading); none keeps nothing out.
// Fails only when `folder` itself cannot be listed, with the system's error,
// and then `out` holds no files and no messages; everything below it that
// fails becomes a message.
Result<void> walk_watch_folder(const platform::ReachedFolder& folder, bool recursive, const WatchFilter& filter,
                               const ExcludedFolder* excluded, WalkResult& out);

// The same for `folder` reached first (platform::reach_folder, for the
// trusted accounts of this process); fails also as that does.
Result<void> walk_watch_folder(const std::filesystem::path& folder, bool recursive, const WatchFilter& filter,
                               const ExcludedFolder* excluded, WalkResult& out);

}  // namespace vi
