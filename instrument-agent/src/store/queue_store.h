// The queue database: every detected file version is a row of `items`, which
// is both the upload queue and its history; beside it the named values of
// `meta` and the abandoned multipart uploads of `pending_aborts`.
//
// One QueueStore owns one SQLite connection behind one mutex; every operation
// takes the mutex for one statement, so the store may be shared between
// threads (through std::shared_ptr). Another process may use the same file at
// the same time: a statement that meets its write lock waits up to 10 s.
//
// Every error of the database names its file: "{path}: {SQLite's message}"
// for statements, "open {path}: {}" for opening and setting up the database,
// so a damaged queue is never reported without saying which file it is. A
// failed statement changes nothing and leaves the store usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_id.h"
#include "store/file_key.h"

namespace vi {

namespace store_detail {
class Connection;
}

// The state of a row, stored as its text.
enum class ItemState { Queued, Done, Failed, Skipped, Superseded };

// "queued", "done", "failed", "skipped" or "superseded".
std::string_view item_state_text(ItemState state);

// Exact, case-sensitive; every text other than the four final states
// ("queued" and unknown texts alike) reads as Queued.
ItemState parse_item_state(std::string_view text);

// Parts of a multipart upload that the server has confirmed: (part number, ETag).
using PartList = std::vector<std::pair<std::uint64_t, std::string>>;

// Reads a stored part list (compact JSON: [[1,"etag"],...]). Anything else
// (not JSON, another shape, a part number that is negative, fractional or
// beyond 64 bits) gives nullopt.
std::optional<PartList> parse_parts(std::string_view text);

// The stored form of a part list: compact JSON, in the list's order. Fails when
// an ETag is not valid UTF-8.
Result<std::string> format_parts(std::span<const std::pair<std::uint64_t, std::string>> parts);

// One row of `items`, as read by the column list ITEM_COLUMNS (same order).
struct QueueItem {
  std::int64_t id = 0;
  std::string watch;
  std::string rel;
  std::string remote_path;
  std::string abs_path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  std::string upload_id;
  ItemState state = ItemState::Queued;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> server_upload_id;
  std::optional<std::int64_t> part_size;
  PartList parts;  // NULL or unreadable stored lists read as empty
  std::optional<std::string> version_id;
  std::string detected_at;
  std::optional<std::string> done_at;
  // The stamp of the file whose bytes `sha256` is the digest of, read through
  // the handle that hashed them, before they were read; none for a row made
  // before rows kept it (such a file is hashed again before it is sent).
  std::optional<platform::FileStamp> stamp;
};

// The columns of every statement that reads whole rows (raw_upload_id is
// written, never read back).
inline constexpr std::string_view ITEM_COLUMNS =
    "id, watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, attempts, last_error, "
    "server_upload_id, part_size, parts, version_id, detected_at, done_at, file_volume, file_index, ctime_ns";

// What the scan hands over for a new row. The texts are borrowed for the call.
struct NewItem {
  std::string_view watch;
  std::string_view rel;
  std::string_view remote_path;
  std::string_view abs_path;
  std::string_view sha256;
  std::uint64_t size = 0;  // stored as the signed 64-bit integer of the same bits
  std::int64_t mtime_ns = 0;
};

// The newest row of one file, as the scan compares against it. The last
// error tells a skip for unchanged contents from a skip for a vanished file.
struct LatestItem {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  ItemState state = ItemState::Queued;
  std::optional<std::string> last_error;
};

// Counts for the heartbeat and the status command. Unknown state texts count
// as queued; skipped and superseded rows are not counted.
struct QueueStats {
  std::int64_t queued = 0;
  std::int64_t queued_bytes = 0;
  std::int64_t failed = 0;
  std::int64_t done = 0;
  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

// What the queue changed since the last look, for a reader that remembers
// which files it records at which size and time (the scan).
struct RowChanges {
  // Forget everything remembered: this is the first look, another connection
  // (another process) wrote to the database, or a changed row could not be
  // named.
  bool everything = false;
  // Files whose newest row may have stopped standing for the file's present
  // version: a row of the file was made skipped or superseded, or the file got
  // a newer row. Keys of this process (file_key); in no order, maybe repeated.
  std::vector<FileKey> files;
};

// An abandoned multipart upload still to be aborted on the server.
struct PendingAbort {
  std::string multipart_id;
  std::string upload_id;
  std::int64_t attempts = 0;
  friend bool operator==(const PendingAbort&, const PendingAbort&) = default;
};

// The store time stamp of this moment: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ" (always
// 24 characters, so text order is time order).
std::string now_rfc3339();

// A fresh random version-4 UUID, lower-case and hyphenated (36 characters).
// Fails only when the system's random source fails.
Result<std::string> new_upload_id();

class QueueStore {
 public:
  ~QueueStore();
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // --- items ---

  // Inserts a row with a fresh upload id and the file's stamp (see
  // QueueItem::stamp); `done_at` is set unless the state is Queued. Returns
  // the new row's id.
  Result<std::int64_t> insert_item(const NewItem& item, ItemState state, std::optional<std::string_view> last_error,
                                   const std::optional<platform::FileStamp>& stamp = std::nullopt);
  // The oldest row whose state text is exactly "queued".
  Result<std::optional<QueueItem>> next_queued_item();
  Result<std::optional<QueueItem>> get_item(std::int64_t id);
  // The file's newest row, whatever its state.
  Result<std::optional<LatestItem>> latest_item_for_file(std::string_view watch, std::string_view rel);
  // The newest row of each file `rels` of one watch, in the order of `rels`
  // (none for a file without rows): the lookups of many files in one
  // statement, so a scan of a large tree pays the statement's fixed costs
  // once per batch rather than once per file.
  Result<std::vector<std::optional<LatestItem>>> latest_items_for_files(std::string_view watch,
                                                                        std::span<const std::string_view> rels);
  // The SHA-256 of the file's newest "done" row.
  Result<std::optional<std::string>> last_done_sha256(std::string_view watch, std::string_view rel);
  // attempts + 1, or `at_least` when that is larger, and the last error; the
  // state stays. `at_least` carries a count that earlier writes could not
  // store (a full disk), so the row's back-off does not start over.
  Result<void> bump_attempts(std::int64_t id, std::string_view error,
                             std::optional<std::int64_t> at_least = std::nullopt);
  // Sets the state, the last error and `done_at` (for every state).
  Result<void> set_item_state(std::int64_t id, ItemState state, std::optional<std::string_view> last_error);
  // The row becomes done (clearing last error, server upload id and parts;
  // part size and attempts stay), then "last_upload_at" becomes its `done_at`.
  // The two are separate statements: when the second fails, the row is done
  // and the error is still returned.
  Result<void> mark_done(std::int64_t id, std::optional<std::string_view> version_id,
                         std::optional<std::string_view> raw_upload_id);
  // Replaces the row's stamp (a file whose stamp changed while its bytes
  // still hash to the row's digest).
  Result<void> set_stamp(std::int64_t id, const platform::FileStamp& stamp);
  // Records a started multipart upload with an empty part list.
  Result<void> set_multipart(std::int64_t id, std::string_view server_upload_id, std::int64_t part_size);
  // Clears server upload id, part size and parts together.
  Result<void> clear_multipart(std::int64_t id);
  // Stores the part list (compact JSON); a list that cannot be written leaves
  // the row unchanged and returns the error.
  Result<void> save_parts(std::int64_t id, std::span<const std::pair<std::uint64_t, std::string>> parts);
  // Puts failed rows back to queued with attempts 0: all of them (nullopt), or
  // those of the given ids, one statement per id (rows changed before a
  // failure stay changed). Returns the number of rows changed.
  Result<std::uint64_t> retry_failed(const std::optional<std::vector<std::int64_t>>& ids);
  // Hands over the changes made since the last call and forgets them; `out`'s
  // capacity is reused. For one reader only (the scan of one life): what it
  // takes, no other reader sees. Changes of this store are noted under the
  // same lock as the statement that makes them, so a change is either in
  // what a call hands over or made after it.
  void take_row_changes(RowChanges& out);
  // Rows in the given states, newest first, at most `limit`.
  Result<std::vector<QueueItem>> list_items(std::span<const ItemState> states, std::size_t limit);
  Result<QueueStats> queue_stats();

  // --- meta ---

  Result<std::optional<std::string>> get_meta(std::string_view key);
  // Inserts or overwrites.
  Result<void> set_meta(std::string_view key, std::string_view value);

  // --- pending aborts ---

  // Oldest remembered first.
  Result<std::vector<PendingAbort>> list_pending_aborts();
  // Remembers an abort; one already remembered stays as it is.
  Result<void> add_pending_abort(std::string_view multipart_id, std::string_view upload_id);
  // Forgets an abort; a missing one is no error.
  Result<void> remove_pending_abort(std::string_view multipart_id);
  Result<void> bump_abort_attempts(std::string_view multipart_id);

 private:
  friend Result<std::unique_ptr<QueueStore>> open_queue_store(const std::filesystem::path& path);
  explicit QueueStore(std::unique_ptr<store_detail::Connection> connection);

  // Notes (under the lock) that the file of row `id` may have left the
  // recorded states.
  void note_changed_row(std::int64_t id);
  void note_changed_file(const FileKey& key);

  std::mutex mutex_;
  std::unique_ptr<store_detail::Connection> connection_;  // guarded by mutex_
  // Guarded by mutex_: the changes not taken yet, and the database's data
  // version at the last take (none before the first, or when it could not
  // be read).
  std::vector<FileKey> changed_files_;
  bool forget_all_ = true;
  std::optional<std::int64_t> data_version_;
};

// Opens (creating when missing) the database at `path` and makes sure its
// tables and indexes exist, adding to the rows of an older version's table
// the columns that it lacks (empty in its rows). The folder must exist. Errors: "open {path}: {}",
// for the set-up (busy time-out, pragmas, schema) as for the opening itself.
// A folder, FIFO or device in the place of the database or of its -wal, -shm
// or -journal file is refused before SQLite opens anything: "open {path}: not
// a regular file", or "open {path}: {that file}: not a regular file".
// A damaged file is never deleted or rebuilt: what to do with it is the
// user's decision.
Result<std::unique_ptr<QueueStore>> open_queue_store(const std::filesystem::path& path);

// The files that SQLite keeps for a database: the database itself, and
// beside it its write-ahead log, its shared memory and its rollback journal.
struct QueueStoreFiles {
  std::filesystem::path database;
  std::filesystem::path wal;
  std::filesystem::path shm;
  std::filesystem::path journal;
};

// Those of the database at `path`: the journals' names are its own followed
// by "-wal", "-shm" and "-journal".
QueueStoreFiles queue_store_files(const std::filesystem::path& path);

}  // namespace vi
