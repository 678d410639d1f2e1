#include "store/queue_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "store/sqlite_connection.h"
#include "base/text.h"
#include "platform/folder_owner.h"
#include "platform/fs.h"

namespace vi {

using store_detail::Connection;
using store_detail::Statement;

namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "watch TEXT NOT NULL, "
    "rel TEXT NOT NULL, "
    "remote_path TEXT NOT NULL, "
    "abs_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "upload_id TEXT NOT NULL UNIQUE, "
    "state TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "last_error TEXT, "
    "server_upload_id TEXT, "
    "part_size INTEGER, "
    "parts TEXT, "
    "version_id TEXT, "
    "raw_upload_id TEXT, "
    "detected_at TEXT NOT NULL, "
    "done_at TEXT, "
    "file_volume INTEGER, "
    "file_index INTEGER, "
    "ctime_ns INTEGER);\n"
    "CREATE INDEX IF NOT EXISTS items_state ON items(state, id);\n"
    "CREATE INDEX IF NOT EXISTS items_file ON items(watch, rel, id);\n"
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT);\n"
    "CREATE TABLE IF NOT EXISTS pending_aborts ("
    "multipart_id TEXT PRIMARY KEY, "
    "upload_id TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "added_at TEXT NOT NULL);";

constexpr std::string_view kLastUploadAt = "last_upload_at";

// The columns that rows gained after the first version of the table, added
// to an older table when the store opens it. Its rows keep NULL in them.
constexpr const char* kAddedColumns[][2] = {
    {"file_volume", "ALTER TABLE items ADD COLUMN file_volume INTEGER"},
    {"file_index", "ALTER TABLE items ADD COLUMN file_index INTEGER"},
    {"ctime_ns", "ALTER TABLE items ADD COLUMN ctime_ns INTEGER"},
};
constexpr std::string_view kHasColumn = "SELECT COUNT(*) FROM pragma_table_info('items') WHERE name = ?1";

// Statements that read whole rows: ITEM_COLUMNS spelled out, so they stay fixed texts.
#define VI_ITEM_COLUMNS                                                                                        \
  "id, watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, attempts, last_error, " \
  "server_upload_id, part_size, parts, version_id, detected_at, done_at, file_volume, file_index, ctime_ns"
static_assert(ITEM_COLUMNS == VI_ITEM_COLUMNS);

constexpr std::string_view kNextQueued =
    "SELECT " VI_ITEM_COLUMNS " FROM items WHERE state = 'queued' ORDER BY id ASC LIMIT 1";
constexpr std::string_view kGetItem = "SELECT " VI_ITEM_COLUMNS " FROM items WHERE id = ?1";

constexpr std::string_view kInsertItem =
    "INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, last_error, "
    "detected_at, done_at, file_volume, file_index, ctime_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr std::string_view kLatestForFile =
    "SELECT size, mtime_ns, sha256, state, last_error FROM items WHERE watch = ?1 AND rel = ?2 ORDER BY id DESC "
    "LIMIT 1";
// The files come as one JSON array of texts; each finds its newest row
// through the index on (watch, rel, id).
constexpr std::string_view kLatestForFiles =
    "SELECT j.key, i.size, i.mtime_ns, i.sha256, i.state, i.last_error FROM json_each(?2) AS j "
    "JOIN items AS i ON i.id = (SELECT MAX(id) FROM items WHERE watch = ?1 AND rel = j.value)";
constexpr std::string_view kLastDoneSha =
    "SELECT sha256 FROM items WHERE watch = ?1 AND rel = ?2 AND state = 'done' ORDER BY id DESC LIMIT 1";
// ?3 NULL compares as unknown, so the plain count + 1 stands.
constexpr std::string_view kBumpAttempts =
    "UPDATE items SET attempts = CASE WHEN ?3 > attempts + 1 THEN ?3 ELSE attempts + 1 END, last_error = ?2 "
    "WHERE id = ?1";
constexpr std::string_view kSetState = "UPDATE items SET state = ?2, last_error = ?3, done_at = ?4 WHERE id = ?1";
constexpr std::string_view kFileOfRow = "SELECT watch, rel FROM items WHERE id = ?1";
// Counts the commits of other connections (other processes) to the database.
constexpr std::string_view kDataVersion = "PRAGMA data_version";
// Changes noted beyond this many while nobody takes them (a command, a first
// pass over a large new tree) are noted as "everything" instead: 1 MiB.
constexpr std::size_t kMaxChangedFiles = std::size_t{1} << 16;
constexpr std::string_view kMarkDone =
    "UPDATE items SET state = 'done', version_id = ?2, raw_upload_id = ?3, done_at = ?4, last_error = NULL, "
    "server_upload_id = NULL, parts = NULL WHERE id = ?1";
constexpr std::string_view kSetStamp =
    "UPDATE items SET file_volume = ?2, file_index = ?3, ctime_ns = ?4 WHERE id = ?1";
constexpr std::string_view kSetMultipart =
    "UPDATE items SET server_upload_id = ?2, part_size = ?3, parts = '[]' WHERE id = ?1";
constexpr std::string_view kClearMultipart =
    "UPDATE items SET server_upload_id = NULL, part_size = NULL, parts = NULL WHERE id = ?1";
constexpr std::string_view kSaveParts = "UPDATE items SET parts = ?2 WHERE id = ?1";
constexpr std::string_view kRetryAll = "UPDATE items SET state = 'queued', attempts = 0 WHERE state = 'failed'";
constexpr std::string_view kRetryOne =
    "UPDATE items SET state = 'queued', attempts = 0 WHERE id = ?1 AND state = 'failed'";
constexpr std::string_view kStats =
    "SELECT state, COUNT(*), COALESCE(SUM(size), 0) FROM items GROUP BY state";

constexpr std::string_view kGetMeta = "SELECT v FROM meta WHERE k = ?1";
constexpr std::string_view kSetMeta =
    "INSERT INTO meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v";
// rowid breaks ties between aborts remembered within the same millisecond.
constexpr std::string_view kListAborts =
    "SELECT multipart_id, upload_id, attempts FROM pending_aborts ORDER BY added_at ASC, rowid ASC";
constexpr std::string_view kAddAbort =
    "INSERT INTO pending_aborts (multipart_id, upload_id, added_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(multipart_id) DO NOTHING";
constexpr std::string_view kRemoveAbort = "DELETE FROM pending_aborts WHERE multipart_id = ?1";
constexpr std::string_view kBumpAbort = "UPDATE pending_aborts SET attempts = attempts + 1 WHERE multipart_id = ?1";

// The parts column is read first, as a missing or odd list must not hide a
// type error elsewhere in the row, and must not fail the row itself.
Result<QueueItem> item_from_row(Statement& row) {
  QueueItem item;
  VI_ASSIGN(parts, row.optional_text(14));
  if (parts) {
    if (auto list = parse_parts(*parts)) item.parts = std::move(*list);
  }
  VI_ASSIGN(id, row.int64(0));
  VI_ASSIGN(watch, row.text(1));
  VI_ASSIGN(rel, row.text(2));
  VI_ASSIGN(remote_path, row.text(3));
  VI_ASSIGN(abs_path, row.text(4));
  VI_ASSIGN(size, row.int64(5));
  VI_ASSIGN(mtime_ns, row.int64(6));
  VI_ASSIGN(sha256, row.text(7));
  VI_ASSIGN(upload_id, row.text(8));
  VI_ASSIGN(state, row.text(9));
  VI_ASSIGN(attempts, row.int64(10));
  VI_ASSIGN(last_error, row.optional_text(11));
  VI_ASSIGN(server_upload_id, row.optional_text(12));
  VI_ASSIGN(part_size, row.optional_int64(13));
  VI_ASSIGN(version_id, row.optional_text(15));
  VI_ASSIGN(detected_at, row.text(16));
  VI_ASSIGN(done_at, row.optional_text(17));
  VI_ASSIGN(file_volume, row.optional_int64(18));
  VI_ASSIGN(file_index, row.optional_int64(19));
  VI_ASSIGN(ctime_ns, row.optional_int64(20));
  item.id = id;
  item.watch = std::move(watch);
  item.rel = std::move(rel);
  item.remote_path = std::move(remote_path);
  item.abs_path = std::move(abs_path);
  item.size = size;
  item.mtime_ns = mtime_ns;
  item.sha256 = std::move(sha256);
  item.upload_id = std::move(upload_id);
  item.state = parse_item_state(state);
  item.attempts = attempts;
  item.last_error = std::move(last_error);
  item.server_upload_id = std::move(server_upload_id);
  item.part_size = part_size;
  item.version_id = std::move(version_id);
  item.detected_at = std::move(detected_at);
  item.done_at = std::move(done_at);
  if (file_volume && file_index && ctime_ns) {
    item.stamp = platform::FileStamp{
        platform::FileId{static_cast<std::uint64_t>(*file_volume), static_cast<std::uint64_t>(*file_index)},
        *ctime_ns};
  }
  return item;
}

Result<std::optional<QueueItem>> first_item(Statement& stmt) {
  VI_ASSIGN(row, stmt.step());
  if (!row) return std::optional<QueueItem>();
  VI_ASSIGN(item, item_from_row(stmt));
  return std::optional<QueueItem>(std::move(item));
}

// Binds a stamp to three parameters from `first` on, or NULL to all three.
// The unsigned numbers are stored as the signed integers of the same bits.
Result<void> bind_stamp(Statement& stmt, int first, const std::optional<platform::FileStamp>& stamp) {
  if (!stamp) {
    for (int i = 0; i < 3; ++i) VI_TRY(stmt.bind_null(first + i));
    return {};
  }
  VI_TRY(stmt.bind(first, static_cast<std::int64_t>(stamp->id.volume)));
  VI_TRY(stmt.bind(first + 1, static_cast<std::int64_t>(stamp->id.file)));
  return stmt.bind(first + 2, stamp->ctime_ns);
}

Result<bool> has_column(Connection& connection, const char* name) {
  VI_ASSIGN(stmt, connection.prepare_once(kHasColumn));
  VI_TRY(stmt.bind(1, std::string_view(name)));
  VI_TRY(stmt.step());
  VI_ASSIGN(count, stmt.int64(0));
  return count > 0;
}

// Another process may add the same column at the same moment: a failed
// addition is no error when the column is there afterwards.
Result<void> add_missing_columns(Connection& connection) {
  for (const auto& [name, sql] : kAddedColumns) {
    VI_ASSIGN(present, has_column(connection, name));
    if (present) continue;
    Result<void> added = connection.exec(sql);
    if (added) continue;
    VI_ASSIGN(now_present, has_column(connection, name));
    if (!now_present) return added;
  }
  return {};
}

}  // namespace

QueueStore::QueueStore(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

QueueStore::~QueueStore() = default;

QueueStoreFiles queue_store_files(const std::filesystem::path& path) {
  auto beside = [&](const char* suffix) {
    std::filesystem::path file = path;
    file += suffix;
    return file;
  };
  return {path, beside("-wal"), beside("-shm"), beside("-journal")};
}

Result<std::unique_ptr<QueueStore>> open_queue_store(const std::filesystem::path& path) {
  const std::string shown = path_to_text(path);
  auto open_error = [&](std::string_view why) { return fail(fmt::format("open {}: {}", shown, why)); };

  std::optional<std::string> name = path_to_utf8(path);
  if (!name) return open_error("the path is not valid unicode");
  if (name->find('\0') != std::string::npos) return open_error("the path contains a nul character");
  // URI names are enabled, so a relative path that happens to start with
  // "file:" would be read as a URI with options; "./" keeps it a file name.
  if (name->starts_with("file:")) name->insert(0, "./");

  // SQLite opens the database and its journals itself, without a check: a
  // FIFO in the place of any of them would hold the open, and with it the
  // agent's start or a command, forever; a folder gives SQLite's vague
  // "unable to open database file" or a disk I/O error.
  const QueueStoreFiles files = queue_store_files(path);
  for (const std::filesystem::path& file : {files.database, files.wal, files.shm, files.journal}) {
    if (auto regular = platform::refuse_non_regular(file); !regular) {
      const std::string why = regular.error().message();
      return open_error(file == path ? why : path_to_text(file) + ": " + why);
    }
  }
  // Made by this program, not by SQLite (whose new files every account may
  // read): it lists every file that was sent. A command run as root
  // (status, queue list) may be the first to open the queue of a service's
  // data folder: the database must still be the service's.
  platform::create_private_file(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name->c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return open_error(why);
  }
  // From here on the connection closes with `connection` on every path.
  auto connection = std::make_unique<Connection>(db, shown);
  // A damaged or foreign file shows first in the set-up; its errors name the
  // file already, and say that opening it failed.
  auto set_up_error = [](const Error& e) { return fail("open " + e.message()); };
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return set_up_error(connection->last_error());
  for (const char* step : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", kSchema}) {
    if (auto done = connection->exec(step); !done) return set_up_error(done.error());
  }
  if (auto added = add_missing_columns(*connection); !added) return set_up_error(added.error());
  // The counts and bytes per state (status, every heartbeat) from an index
  // alone, without reading the rows of a year's uploads. Only a speed-up: an
  // items table of another shape opens without it.
  ignore_error(connection->exec("CREATE INDEX IF NOT EXISTS items_state_size ON items(state, size)"),
               "only a speed-up");
  return std::unique_ptr<QueueStore>(new QueueStore(std::move(connection)));
}

void QueueStore::note_changed_file(const FileKey& key) {
  if (forget_all_) return;
  if (changed_files_.size() >= kMaxChangedFiles) {
    forget_all_ = true;
    std::vector<FileKey>().swap(changed_files_);
    return;
  }
  changed_files_.push_back(key);
}

void QueueStore::note_changed_row(std::int64_t id) {
  if (forget_all_) return;
  auto stmt = connection_->prepare(kFileOfRow);
  if (!stmt || !stmt->bind(1, id)) {
    forget_all_ = true;
    return;
  }
  auto row = stmt->step();
  if (!row) {
    forget_all_ = true;
    return;
  }
  if (!*row) return;  // no such row: the update changes nothing
  auto watch = stmt->text(0);
  auto rel = stmt->text(1);
  if (!watch || !rel) {
    forget_all_ = true;
    return;
  }
  note_changed_file(file_key(watch_key(*watch), *rel));
}

void QueueStore::take_row_changes(RowChanges& out) {
  out.files.clear();
  std::lock_guard lock(mutex_);
  std::swap(out.files, changed_files_);
  out.everything = forget_all_;
  forget_all_ = false;
  std::optional<std::int64_t> version;
  if (auto stmt = connection_->prepare(kDataVersion)) {
    if (auto row = stmt->step(); row && *row) {
      if (auto v = stmt->int64(0)) version = *v;
    }
  }
  if (!version || !data_version_ || *version != *data_version_) out.everything = true;
  data_version_ = version;
}

Result<std::int64_t> QueueStore::insert_item(const NewItem& item, ItemState state,
                                             std::optional<std::string_view> last_error,
                                             const std::optional<platform::FileStamp>& stamp) {
  VI_ASSIGN(upload_id, new_upload_id());
  const std::string now = now_rfc3339();
  std::optional<std::string_view> done_at;
  if (state != ItemState::Queued) done_at = now;
  const FileKey key = file_key(watch_key(item.watch), item.rel);

  std::lock_guard lock(mutex_);
  // Noted whether or not the insert succeeds: a change that did not happen
  // only costs its reader one lookup.
  note_changed_file(key);
  VI_ASSIGN(stmt, connection_->prepare(kInsertItem));
  VI_TRY(stmt.bind(1, item.watch));
  VI_TRY(stmt.bind(2, item.rel));
  VI_TRY(stmt.bind(3, item.remote_path));
  VI_TRY(stmt.bind(4, item.abs_path));
  VI_TRY(stmt.bind(5, static_cast<std::int64_t>(item.size)));
  VI_TRY(stmt.bind(6, item.mtime_ns));
  VI_TRY(stmt.bind(7, item.sha256));
  VI_TRY(stmt.bind(8, std::string_view(upload_id)));
  VI_TRY(stmt.bind(9, item_state_text(state)));
  VI_TRY(stmt.bind(10, last_error));
  VI_TRY(stmt.bind(11, std::string_view(now)));
  VI_TRY(stmt.bind(12, done_at));
  VI_TRY(bind_stamp(stmt, 13, stamp));
  VI_TRY(stmt.run());
  return connection_->last_insert_rowid();
}

Result<std::optional<QueueItem>> QueueStore::next_queued_item() {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kNextQueued));
  return first_item(stmt);
}

Result<std::optional<QueueItem>> QueueStore::get_item(std::int64_t id) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kGetItem));
  VI_TRY(stmt.bind(1, id));
  return first_item(stmt);
}

Result<std::optional<LatestItem>> QueueStore::latest_item_for_file(std::string_view watch, std::string_view rel) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kLatestForFile));
  VI_TRY(stmt.bind(1, watch));
  VI_TRY(stmt.bind(2, rel));
  VI_ASSIGN(row, stmt.step());
  if (!row) return std::optional<LatestItem>();
  VI_ASSIGN(size, stmt.int64(0));
  VI_ASSIGN(mtime_ns, stmt.int64(1));
  VI_ASSIGN(sha256, stmt.text(2));
  VI_ASSIGN(state, stmt.text(3));
  VI_ASSIGN(last_error, stmt.optional_text(4));
  return std::optional<LatestItem>(
      LatestItem{size, mtime_ns, std::move(sha256), parse_item_state(state), std::move(last_error)});
}

Result<std::vector<std::optional<LatestItem>>> QueueStore::latest_items_for_files(
    std::string_view watch, std::span<const std::string_view> rels) {
  json::Value list = json::Value::array();
  for (std::string_view rel : rels) list.push_back(std::string(rel));
  const std::string list_text = list.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  std::vector<std::optional<LatestItem>> out(rels.size());
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kLatestForFiles));
  VI_TRY(stmt.bind(1, watch));
  VI_TRY(stmt.bind(2, std::string_view(list_text)));
  for (;;) {
    VI_ASSIGN(row, stmt.step());
    if (!row) break;
    VI_ASSIGN(index, stmt.int64(0));
    VI_ASSIGN(size, stmt.int64(1));
    VI_ASSIGN(mtime_ns, stmt.int64(2));
    VI_ASSIGN(sha256, stmt.text(3));
    VI_ASSIGN(state, stmt.text(4));
    VI_ASSIGN(last_error, stmt.optional_text(5));
    if (index < 0 || static_cast<std::uint64_t>(index) >= out.size()) {
      return fail(connection_->error("latest rows: index out of range"));
    }
    out[static_cast<std::size_t>(index)] =
        LatestItem{size, mtime_ns, std::move(sha256), parse_item_state(state), std::move(last_error)};
  }
  return out;
}

Result<std::optional<std::string>> QueueStore::last_done_sha256(std::string_view watch, std::string_view rel) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kLastDoneSha));
  VI_TRY(stmt.bind(1, watch));
  VI_TRY(stmt.bind(2, rel));
  VI_ASSIGN(row, stmt.step());
  if (!row) return std::optional<std::string>();
  VI_ASSIGN(sha256, stmt.text(0));
  return std::optional<std::string>(std::move(sha256));
}

Result<void> QueueStore::bump_attempts(std::int64_t id, std::string_view error,
                                       std::optional<std::int64_t> at_least) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kBumpAttempts));
  VI_TRY(stmt.bind(1, id));
  VI_TRY(stmt.bind(2, error));
  VI_TRY(at_least ? stmt.bind(3, *at_least) : stmt.bind_null(3));
  return stmt.run();
}

Result<void> QueueStore::set_item_state(std::int64_t id, ItemState state, std::optional<std::string_view> last_error) {
  const std::string now = now_rfc3339();
  std::lock_guard lock(mutex_);
  // Done and failed rows stand for their files' versions as queued ones do.
  if (state != ItemState::Done && state != ItemState::Failed && state != ItemState::Queued) note_changed_row(id);
  VI_ASSIGN(stmt, connection_->prepare(kSetState));
  VI_TRY(stmt.bind(1, id));
  VI_TRY(stmt.bind(2, item_state_text(state)));
  VI_TRY(stmt.bind(3, last_error));
  VI_TRY(stmt.bind(4, std::string_view(now)));
  return stmt.run();
}

Result<void> QueueStore::mark_done(std::int64_t id, std::optional<std::string_view> version_id,
                                   std::optional<std::string_view> raw_upload_id) {
  const std::string now = now_rfc3339();
  {
    std::lock_guard lock(mutex_);
    VI_ASSIGN(stmt, connection_->prepare(kMarkDone));
    VI_TRY(stmt.bind(1, id));
    VI_TRY(stmt.bind(2, version_id));
    VI_TRY(stmt.bind(3, raw_upload_id));
    VI_TRY(stmt.bind(4, std::string_view(now)));
    VI_TRY(stmt.run());
  }
  return set_meta(kLastUploadAt, now);
}

Result<void> QueueStore::set_stamp(std::int64_t id, const platform::FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kSetStamp));
  VI_TRY(stmt.bind(1, id));
  VI_TRY(bind_stamp(stmt, 2, stamp));
  return stmt.run();
}

Result<void> QueueStore::set_multipart(std::int64_t id, std::string_view server_upload_id, std::int64_t part_size) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kSetMultipart));
  VI_TRY(stmt.bind(1, id));
  VI_TRY(stmt.bind(2, server_upload_id));
  VI_TRY(stmt.bind(3, part_size));
  return stmt.run();
}

Result<void> QueueStore::clear_multipart(std::int64_t id) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kClearMultipart));
  VI_TRY(stmt.bind(1, id));
  return stmt.run();
}

Result<void> QueueStore::save_parts(std::int64_t id, std::span<const std::pair<std::uint64_t, std::string>> parts) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(text, format_parts(parts));
  VI_ASSIGN(stmt, connection_->prepare(kSaveParts));
  VI_TRY(stmt.bind(1, id));
  VI_TRY(stmt.bind(2, std::string_view(text)));
  // The parts list only mirrors what the server confirmed: a resume asks the
  // server which parts it holds and never reads this list. So this one commit
  // is written to the journal without waiting for the disk (the database stays
  // whole after a power cut, at worst with an older list), which spares a
  // disk flush after every part of an upload. The next commit made with the
  // full setting flushes it along with its own.
  VI_TRY(connection_->exec("PRAGMA synchronous = NORMAL"));
  Result<void> saved = stmt.run();
  Result<void> restored = connection_->exec("PRAGMA synchronous = FULL");
  VI_TRY(saved);
  return restored;
}

Result<std::uint64_t> QueueStore::retry_failed(const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) {
    std::lock_guard lock(mutex_);
    VI_ASSIGN(stmt, connection_->prepare(kRetryAll));
    VI_TRY(stmt.run());
    return static_cast<std::uint64_t>(connection_->changes());
  }
  std::uint64_t changed = 0;
  for (std::int64_t id : *ids) {
    std::lock_guard lock(mutex_);
    VI_ASSIGN(stmt, connection_->prepare(kRetryOne));
    VI_TRY(stmt.bind(1, id));
    VI_TRY(stmt.run());
    changed += static_cast<std::uint64_t>(connection_->changes());
  }
  return changed;
}

Result<std::vector<QueueItem>> QueueStore::list_items(std::span<const ItemState> states, std::size_t limit) {
  // Only the fixed state texts and a number enter the SQL text. SQLite's
  // LIMIT is a signed 64-bit integer; a larger count means "all rows".
  std::string in;
  for (ItemState state : states) {
    if (!in.empty()) in += ',';
    in += fmt::format("'{}'", item_state_text(state));
  }
  auto capped = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
  std::string sql =
      fmt::format("SELECT {} FROM items WHERE state IN ({}) ORDER BY id DESC LIMIT {}", ITEM_COLUMNS, in, capped);

  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare_once(sql));
  std::vector<QueueItem> items;
  for (;;) {
    VI_ASSIGN(row, stmt.step());
    if (!row) return items;
    VI_ASSIGN(item, item_from_row(stmt));
    items.push_back(std::move(item));
  }
}

Result<QueueStats> QueueStore::queue_stats() {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kStats));
  QueueStats stats;
  for (;;) {
    VI_ASSIGN(row, stmt.step());
    if (!row) return stats;
    VI_ASSIGN(state, stmt.text(0));
    VI_ASSIGN(count, stmt.int64(1));
    VI_ASSIGN(bytes, stmt.int64(2));
    if (state == "done") {
      stats.done = count;
    } else if (state == "failed") {
      stats.failed = count;
    } else if (state != "skipped" && state != "superseded") {
      // Several texts count as queued; their sums overflow as SQLite's own sum
      // of one text would.
      if (__builtin_add_overflow(stats.queued, count, &stats.queued) ||
          __builtin_add_overflow(stats.queued_bytes, bytes, &stats.queued_bytes)) {
        return fail(connection_->error("integer overflow"));
      }
    }
  }
}

Result<std::optional<std::string>> QueueStore::get_meta(std::string_view key) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kGetMeta));
  VI_TRY(stmt.bind(1, key));
  VI_ASSIGN(row, stmt.step());
  if (!row) return std::optional<std::string>();
  VI_ASSIGN(value, stmt.text(0));
  return std::optional<std::string>(std::move(value));
}

Result<void> QueueStore::set_meta(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kSetMeta));
  VI_TRY(stmt.bind(1, key));
  VI_TRY(stmt.bind(2, value));
  return stmt.run();
}

Result<std::vector<PendingAbort>> QueueStore::list_pending_aborts() {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kListAborts));
  std::vector<PendingAbort> aborts;
  for (;;) {
    VI_ASSIGN(row, stmt.step());
    if (!row) return aborts;
    VI_ASSIGN(multipart_id, stmt.text(0));
    VI_ASSIGN(upload_id, stmt.text(1));
    VI_ASSIGN(attempts, stmt.int64(2));
    aborts.push_back(PendingAbort{std::move(multipart_id), std::move(upload_id), attempts});
  }
}

Result<void> QueueStore::add_pending_abort(std::string_view multipart_id, std::string_view upload_id) {
  const std::string now = now_rfc3339();
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kAddAbort));
  VI_TRY(stmt.bind(1, multipart_id));
  VI_TRY(stmt.bind(2, upload_id));
  VI_TRY(stmt.bind(3, std::string_view(now)));
  return stmt.run();
}

Result<void> QueueStore::remove_pending_abort(std::string_view multipart_id) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kRemoveAbort));
  VI_TRY(stmt.bind(1, multipart_id));
  return stmt.run();
}

Result<void> QueueStore::bump_abort_attempts(std::string_view multipart_id) {
  std::lock_guard lock(mutex_);
  VI_ASSIGN(stmt, connection_->prepare(kBumpAbort));
  VI_TRY(stmt.bind(1, multipart_id));
  return stmt.run();
}

}  // namespace vi
