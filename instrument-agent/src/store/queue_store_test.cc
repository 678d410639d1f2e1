/*
 * Tests of QueueStore and its free helpers. Each QueueStoreTest opens a fresh database in its own
 * temporary folder and drives it only through the store's public methods. A second, raw SQLite
 * connection (RawDb) plants what the store never writes itself (odd values, foreign schemas, a
 * held write lock) and reads back the stored text. The last tests run this test program again as a
 * second process on the same file. One of them registers a pass-through SQLite file system that
 * writes a marker file when the WAL write lock is refused, so the parent holds its lock until the
 * child is seen waiting. Errors are compared by exact message, the database path first.
 */
#include "store/queue_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/process.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path as UTF-8 bytes in a std::string, copied unit by unit because a std::u8string does not
// convert to std::string; used to build the expected "{path}: ..." texts and to hand paths to
// SQLite and to the child's environment.
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The inverse of utf8: a path from UTF-8 bytes, so names taken from the environment, or ones
// holding a NUL byte, reach open_queue_store byte for byte.
fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A second connection to the same file, for what the store never does itself
// (odd values, foreign schemas, holding the write lock).
class RawDb {
 public:
  // sqlite3_open creates the file when it is missing, which lets tests build a foreign schema
  // before the store ever opens it.
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(utf8(path).c_str(), &db_), SQLITE_OK);
    // The same 10 s wait as the store, so a raw statement that meets the store's (or the child's)
    // write lock waits instead of failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // Runs one or more statements. A failure is recorded as a non-fatal test failure carrying
  // SQLite's message; sqlite3_free accepts the null message left by a success.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }
  // The first column of the first row as text ("NULL" for NULL).
  std::string scalar(const std::string& sql) {
    // The text is copied into `out` before sqlite3_finalize, which frees it. "<no row>" marks an
    // empty result, and a NULL reads the same as the text "NULL".
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out = "<no row>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh upload id in the name gives each call its own folder, so tests run side by side never
// share a database.
fs::path unique_temp_dir() {
  auto dir = fs::temp_directory_path() / ("vi-store-" + *new_upload_id());
  fs::create_directories(dir);
  return dir;
}

// Fixture: a store opened at dir_/queue.sqlite before each test, with helpers that insert rows of
// one watch and read them back.
class QueueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = unique_temp_dir();
    path_ = dir_ / "queue.sqlite";
    auto opened = open_queue_store(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // The store is closed before the folder is removed, so its connection has let go of the database
  // and its -wal and -shm files; removal errors are ignored.
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every row gets watch "C:\\data", absolute path "C:\\data\\x", remote path "remote/{rel}" and
  // mtime 1234. `remote` outlives the call, as NewItem only borrows its texts. A failure is
  // recorded and -1 is returned.
  std::int64_t insert(std::string_view rel, ItemState state = ItemState::Queued, std::uint64_t size = 10,
                      std::string_view sha = "aa", std::optional<std::string_view> error = std::nullopt) {
    const std::string remote = "remote/" + std::string(rel);
    NewItem item{"C:\\data", rel, remote, "C:\\data\\x", sha, size, 1234};
    auto id = store_->insert_item(item, state, error);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(-1);
  }

  // A statement's error as the store words it: the database file first.
  std::string named(std::string_view message) const { return utf8(path_) + ": " + std::string(message); }

  // A missing row or a failed read is recorded as a failure; the empty QueueItem returned then (id
  // 0) lets the test go on to report more.
  QueueItem get(std::int64_t id) {
    auto item = store_->get_item(id);
    EXPECT_TRUE(item && *item) << (item ? "no row" : item.error().message());
    return item && *item ? **item : QueueItem{};
  }

  std::vector<std::int64_t> ids_of(const std::vector<QueueItem>& items) {
    std::vector<std::int64_t> ids;
    for (const auto& i : items) ids.push_back(i.id);
    return ids;
  }

  fs::path dir_;
  fs::path path_;
  std::unique_ptr<QueueStore> store_;
};

// The store time stamp's form (24 characters). It checks the shape only, not the time.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

TEST_F(QueueStoreTest, InsertsRowsWithTheirColumns) {
  const std::string sha(64, 'f');
  NewItem item{"C:\\watch", "sub/a.csv", "lab/sub/a.csv", "C:\\watch\\sub\\a.csv", sha,
               std::numeric_limits<std::uint64_t>::max(), -5};
  auto id = store_->insert_item(item, ItemState::Queued, std::nullopt);
  ASSERT_TRUE(id);
  QueueItem row = get(*id);
  EXPECT_EQ(row.id, *id);
  EXPECT_EQ(row.watch, "C:\\watch");
  EXPECT_EQ(row.rel, "sub/a.csv");
  EXPECT_EQ(row.remote_path, "lab/sub/a.csv");
  EXPECT_EQ(row.abs_path, "C:\\watch\\sub\\a.csv");
  EXPECT_EQ(row.size, -1);  // the same 64 bits
  EXPECT_EQ(row.mtime_ns, -5);
  EXPECT_EQ(row.sha256, std::string(64, 'f'));
  EXPECT_EQ(row.upload_id.size(), 36u);
  EXPECT_EQ(row.state, ItemState::Queued);
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.server_upload_id, std::nullopt);
  EXPECT_EQ(row.part_size, std::nullopt);
  EXPECT_TRUE(row.parts.empty());
  EXPECT_EQ(row.version_id, std::nullopt);
  EXPECT_TRUE(std::regex_match(row.detected_at, kStamp)) << row.detected_at;
  EXPECT_EQ(row.done_at, std::nullopt);

  // A row inserted in a final state gets done_at at insertion, equal to its detected_at.
  auto skipped = insert("sub/a.csv", ItemState::Skipped, 10, "aa", "same contents as the last upload");
  QueueItem s = get(skipped);
  // Ids only grow, and each row gets its own fresh upload id.
  EXPECT_GT(skipped, *id);
  EXPECT_EQ(s.state, ItemState::Skipped);
  EXPECT_EQ(s.last_error, "same contents as the last upload");
  EXPECT_EQ(s.done_at, s.detected_at);
  EXPECT_NE(s.upload_id, row.upload_id);

  // A missing id is success with no row, not an error.
  auto missing = store_->get_item(*id + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// The newest row is chosen whatever its state, while last_done_sha256 looks only at "done" rows.
TEST_F(QueueStoreTest, FindsTheNewestRowOfAFileAndTheNewestDoneOne) {
  auto none = store_->latest_item_for_file("C:\\data", "a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_done = store_->last_done_sha256("C:\\data", "a");
  ASSERT_TRUE(no_done);
  EXPECT_FALSE(*no_done);

  auto first = insert("a", ItemState::Queued, 1, "sha-1");
  // Only this first row becomes done, so sha-1 stays the last done digest although newer rows of
  // "a" exist.
  ASSERT_TRUE(store_->mark_done(first, "v1", "r1"));
  insert("a", ItemState::Queued, 2, "sha-2");
  insert("b", ItemState::Queued, 9, "sha-b");  // another file
  auto third = insert("a", ItemState::Queued, 3, "sha-3");
  // The newest row of "a" is superseded and is still what latest_item_for_file returns, last error
  // included.
  ASSERT_TRUE(store_->set_item_state(third, ItemState::Superseded, "changed"));

  auto latest = store_->latest_item_for_file("C:\\data", "a");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->size, 3);
  EXPECT_EQ((*latest)->mtime_ns, 1234);
  EXPECT_EQ((*latest)->sha256, "sha-3");
  EXPECT_EQ((*latest)->state, ItemState::Superseded);
  EXPECT_EQ((*latest)->last_error, "changed");
  auto b = store_->latest_item_for_file("C:\\data", "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->last_error, std::nullopt);

  auto done = store_->last_done_sha256("C:\\data", "a");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "sha-1");
  // watch and rel are compared exactly
  auto other_watch = store_->latest_item_for_file("c:\\data", "a");
  ASSERT_TRUE(other_watch);
  EXPECT_FALSE(*other_watch);
}

// The batch form against the single lookup: answers follow the positions of `rels`, repeats and
// missing names included.
TEST_F(QueueStoreTest, FindsTheNewestRowsOfManyFilesAtOnce) {
  insert("a", ItemState::Queued, 1, "sha-a1");
  auto newer = insert("a", ItemState::Queued, 2, "sha-a2");
  ASSERT_TRUE(store_->set_item_state(newer, ItemState::Skipped, "same contents as the last upload"));
  // A name with both quote characters and a non-ASCII UTF-8 letter must match exactly, like any
  // other name in the batch.
  insert("it's \"quoted\" \xC3\xA9", ItemState::Queued, 7, "sha-q");
  insert("b", ItemState::Queued, 9, "sha-b");

  // "missing" has no rows, and "a" appears twice, so two positions need the same answer.
  const std::string_view rels[] = {"missing", "b", "a", "it's \"quoted\" \xC3\xA9", "a"};
  auto latest = store_->latest_items_for_files("C:\\data", rels);
  ASSERT_TRUE(latest) << latest.error().message();
  ASSERT_EQ(latest->size(), 5u);
  EXPECT_FALSE((*latest)[0].has_value());
  ASSERT_TRUE((*latest)[1] && (*latest)[2] && (*latest)[3] && (*latest)[4]);
  EXPECT_EQ((*latest)[1]->sha256, "sha-b");
  EXPECT_EQ((*latest)[2]->size, 2);
  EXPECT_EQ((*latest)[2]->state, ItemState::Skipped);
  EXPECT_EQ((*latest)[2]->last_error, "same contents as the last upload");
  EXPECT_EQ((*latest)[3]->size, 7);
  // The second "a" gets the same newest row as the first: sha-a2, not sha-a1.
  EXPECT_EQ((*latest)[4]->sha256, "sha-a2");
  // Each answer is the single lookup's answer.
  for (std::size_t i = 0; i < std::size(rels); ++i) {
    auto one = store_->latest_item_for_file("C:\\data", rels[i]);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->has_value(), (*latest)[i].has_value()) << rels[i];
    if (*one) {
      EXPECT_EQ((*one)->sha256, (*latest)[i]->sha256);
    }
  }

  auto other_watch = store_->latest_items_for_files("c:\\data", rels);
  ASSERT_TRUE(other_watch);
  for (const auto& row : *other_watch) EXPECT_FALSE(row.has_value());
  // An empty span gives an empty answer, not an error.
  auto none = store_->latest_items_for_files("C:\\data", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// next_queued_item takes the oldest queued row. A retried row keeps its id and so its place ahead
// of rows inserted after it.
TEST_F(QueueStoreTest, TakesQueuedRowsInInsertionOrderAndRetriedRowsKeepTheirPlace) {
  auto a = insert("a");
  auto b = insert("b");
  auto c = insert("c");
  auto next = store_->next_queued_item();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, a);

  // Once a is failed, b is the oldest queued row.
  ASSERT_TRUE(store_->set_item_state(a, ItemState::Failed, "refused"));
  next = store_->next_queued_item();
  EXPECT_EQ((*next)->id, b);
  ASSERT_TRUE(store_->mark_done(b, std::nullopt, std::nullopt));
  auto d = insert("d");
  // Only a is failed (b is done), so one row is put back; a then comes before c and d.
  ASSERT_EQ(store_->retry_failed(std::nullopt).value_or(99), 1u);
  for (auto expected : {a, c, d}) {
    next = store_->next_queued_item();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->id, expected);
    // Skipping each taken row makes the next call move on, until no queued row is left.
    ASSERT_TRUE(store_->set_item_state(expected, ItemState::Skipped, std::nullopt));
  }
  next = store_->next_queued_item();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

TEST_F(QueueStoreTest, StateChangesKeepTheColumnRules) {
  auto id = insert("a");
  // Two bumps: attempts 0 → 1 → 2. The state stays Queued and done_at stays empty.
  ASSERT_TRUE(store_->bump_attempts(id, "timed out"));
  ASSERT_TRUE(store_->bump_attempts(id, "timed out again"));
  QueueItem row = get(id);
  EXPECT_EQ(row.attempts, 2);
  EXPECT_EQ(row.last_error, "timed out again");
  EXPECT_EQ(row.state, ItemState::Queued);
  EXPECT_EQ(row.done_at, std::nullopt);

  // 8 << 20 is 8388608 bytes.
  ASSERT_TRUE(store_->set_multipart(id, "mp-1", 8 << 20));
  row = get(id);
  EXPECT_EQ(row.server_upload_id, "mp-1");
  EXPECT_EQ(row.part_size, 8 << 20);
  EXPECT_TRUE(row.parts.empty());
  RawDb raw(path_);
  // A started multipart upload stores the text "[]", not NULL.
  EXPECT_EQ(raw.scalar("SELECT parts FROM items WHERE id = " + std::to_string(id)), "[]");

  // ETags holding a quote, a backslash and a non-ASCII letter check the JSON escaping of the
  // stored list and its round trip.
  PartList parts{{1, "\"etag-1\""}, {2, "ä\\x"}};
  ASSERT_TRUE(store_->save_parts(id, parts));
  EXPECT_EQ(raw.scalar("SELECT parts FROM items WHERE id = " + std::to_string(id)),
            R"([[1,"\"etag-1\""],[2,"ä\\x"]])");
  EXPECT_EQ(get(id).parts, parts);

  ASSERT_TRUE(store_->clear_multipart(id));
  row = get(id);
  EXPECT_EQ(row.server_upload_id, std::nullopt);
  EXPECT_EQ(row.part_size, std::nullopt);
  // clear_multipart stores NULL for parts, not "[]".
  EXPECT_EQ(raw.scalar("SELECT parts FROM items WHERE id = " + std::to_string(id)), "NULL");

  // Failed is a final state: done_at is set, and attempts (2) stay.
  ASSERT_TRUE(store_->set_item_state(id, ItemState::Failed, std::nullopt));
  row = get(id);
  EXPECT_EQ(row.state, ItemState::Failed);
  EXPECT_EQ(row.last_error, std::nullopt);
  ASSERT_TRUE(row.done_at);
  EXPECT_TRUE(std::regex_match(*row.done_at, kStamp));
  EXPECT_EQ(row.attempts, 2);

  // an empty text is a text, not NULL
  ASSERT_TRUE(store_->bump_attempts(id, std::string_view{}));
  EXPECT_EQ(get(id).last_error, "");

  // changes of a missing row are no error
  EXPECT_TRUE(store_->bump_attempts(id + 1, "x"));
  EXPECT_TRUE(store_->set_item_state(id + 1, ItemState::Done, std::nullopt));
  EXPECT_TRUE(store_->clear_multipart(id + 1));
}

TEST_F(QueueStoreTest, BumpAttemptsTakesACountThatCouldNotBeStoredWhenItIsLarger) {
  struct Case {
    std::int64_t stored;
    std::optional<std::int64_t> at_least;
    std::int64_t after;
  };
  // stored, at_least, expected: {5,3,6} keeps 5+1=6 because 6 > 3; {0,4,4} takes 4 because 1 < 4;
  // {-3,0,0} takes 0 over -2. Without at_least it is always stored + 1.
  const Case cases[] = {{0, std::nullopt, 1}, {0, 4, 4}, {5, 3, 6}, {5, 6, 6}, {-3, std::nullopt, -2}, {-3, 0, 0}};
  for (const Case& c : cases) {
    auto id = insert("a");
    // The raw connection writes counts the store never writes itself, negatives included; the
    // temporary closes right after.
    RawDb(path_).exec(fmt::format("UPDATE items SET attempts = {} WHERE id = {}", c.stored, id));
    ASSERT_TRUE(store_->bump_attempts(id, "busy", c.at_least));
    QueueItem row = get(id);
    EXPECT_EQ(row.attempts, c.after) << c.stored << " " << c.at_least.value_or(-99);
    EXPECT_EQ(row.last_error, "busy");
  }
}

TEST_F(QueueStoreTest, MarkDoneRecordsLastUploadAtAndKeepsThePartSize) {
  auto before = store_->get_meta("last_upload_at");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  auto first = insert("a");
  auto second = insert("b");
  // The second row gets an attempt, a multipart upload and a part, so the test sees what mark_done
  // clears and what it keeps.
  ASSERT_TRUE(store_->bump_attempts(second, "oops"));
  ASSERT_TRUE(store_->set_multipart(second, "mp", 5 << 20));
  ASSERT_TRUE(store_->save_parts(second, PartList{{1, "e1"}}));
  ASSERT_TRUE(store_->mark_done(first, "v1", std::nullopt));
  ASSERT_TRUE(store_->mark_done(second, "v2", "raw-2"));

  QueueItem row = get(second);
  EXPECT_EQ(row.state, ItemState::Done);
  EXPECT_EQ(row.version_id, "v2");
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.server_upload_id, std::nullopt);
  EXPECT_TRUE(row.parts.empty());
  EXPECT_EQ(row.part_size, 5 << 20);
  EXPECT_EQ(row.attempts, 1);
  ASSERT_TRUE(row.done_at);
  RawDb raw(path_);
  // raw_upload_id is only written, so it is read through the raw connection; the first row passed
  // none and holds NULL.
  EXPECT_EQ(raw.scalar("SELECT raw_upload_id FROM items WHERE id = " + std::to_string(second)), "raw-2");
  EXPECT_EQ(raw.scalar("SELECT parts FROM items WHERE id = " + std::to_string(second)), "NULL");
  EXPECT_EQ(raw.scalar("SELECT raw_upload_id FROM items WHERE id = " + std::to_string(first)), "NULL");

  auto last = store_->get_meta("last_upload_at");
  ASSERT_TRUE(last && *last);
  // last_upload_at takes the done_at of the last row made done. The first row's done_at may fall
  // in the same millisecond, hence the >=.
  EXPECT_EQ(**last, *row.done_at);
  EXPECT_GE(**last, *get(first).done_at);
}

TEST_F(QueueStoreTest, MarkDoneReportsAFailedLastUploadAtAlthoughTheRowIsDone) {
  auto id = insert("a");
  ASSERT_TRUE(store_->set_meta("last_upload_at", "x"));  // the statement is prepared before the table goes
  // Dropping meta from another connection makes mark_done's second statement fail after the first
  // has made the row done.
  RawDb(path_).exec("DROP TABLE meta");
  auto done = store_->mark_done(id, "v", std::nullopt);
  ASSERT_FALSE(done);
  // The statement error carries the database path first.
  EXPECT_EQ(done.error().message(), named("no such table: meta"));
  EXPECT_EQ(get(id).state, ItemState::Done);
}

TEST_F(QueueStoreTest, RetryFailedPutsBackFailedRowsOnly) {
  auto failed1 = insert("a");
  auto failed2 = insert("b");
  auto done = insert("c");
  auto queued = insert("d");
  for (auto id : {failed1, failed2}) {
    ASSERT_TRUE(store_->bump_attempts(id, "slow"));
    ASSERT_TRUE(store_->set_item_state(id, ItemState::Failed, "refused"));
  }
  ASSERT_TRUE(store_->mark_done(done, std::nullopt, std::nullopt));
  // Kept so the test can show that retrying leaves done_at alone.
  const std::string failed_at = *get(failed1).done_at;

  EXPECT_EQ(store_->retry_failed(std::vector<std::int64_t>{}).value_or(99), 0u);
  // Of done, failed1, queued and the missing 999, only failed1 is failed, so the count is 1.
  EXPECT_EQ(store_->retry_failed(std::vector<std::int64_t>{done, failed1, queued, 999}).value_or(99), 1u);
  QueueItem row = get(failed1);
  EXPECT_EQ(row.state, ItemState::Queued);
  EXPECT_EQ(row.attempts, 0);
  // A retry changes only the state and the attempts; last error and done_at stay as the failure
  // left them.
  EXPECT_EQ(row.last_error, "refused");
  EXPECT_EQ(row.done_at, failed_at);
  EXPECT_EQ(get(done).state, ItemState::Done);
  EXPECT_EQ(get(failed2).state, ItemState::Failed);
  // the same id twice counts once: the second time it is no longer failed
  EXPECT_EQ(store_->retry_failed(std::vector<std::int64_t>{failed2, failed2}).value_or(99), 1u);

  ASSERT_TRUE(store_->set_item_state(failed1, ItemState::Failed, "again"));
  ASSERT_TRUE(store_->set_item_state(failed2, ItemState::Failed, "again"));
  // Both failed rows are put back, and a second call finds none.
  EXPECT_EQ(store_->retry_failed(std::nullopt).value_or(99), 2u);
  EXPECT_EQ(store_->retry_failed(std::nullopt).value_or(99), 0u);
}

// Five rows: ids[1] failed, ids[2] done, the rest queued.
TEST_F(QueueStoreTest, ListsNewestFirstWithinTheLimit) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(insert("f" + std::to_string(i)));
  ASSERT_TRUE(store_->set_item_state(ids[1], ItemState::Failed, "no"));
  ASSERT_TRUE(store_->mark_done(ids[2], std::nullopt, std::nullopt));

  const std::vector<ItemState> queued_failed{ItemState::Queued, ItemState::Failed};
  // Newest first, cut at the limit of 2: the two newest of the four queued or failed rows.
  EXPECT_THAT(ids_of(*store_->list_items(queued_failed, 2)), ElementsAre(ids[4], ids[3]));
  EXPECT_THAT(ids_of(*store_->list_items(queued_failed, 100)), ElementsAre(ids[4], ids[3], ids[1], ids[0]));
  // The largest size_t as limit still lists every matching row.
  EXPECT_THAT(ids_of(*store_->list_items(queued_failed, std::numeric_limits<std::size_t>::max())),
              ElementsAre(ids[4], ids[3], ids[1], ids[0]));
  EXPECT_THAT(ids_of(*store_->list_items(std::vector{ItemState::Done}, 10)), ElementsAre(ids[2]));
  EXPECT_TRUE(store_->list_items(queued_failed, 0)->empty());
  // No states selected lists nothing.
  EXPECT_TRUE(store_->list_items({}, 10)->empty());
}

TEST_F(QueueStoreTest, CountsQueuedFailedAndDoneRows) {
  EXPECT_EQ(store_->queue_stats().value(), QueueStats{});
  insert("a", ItemState::Queued, 10);
  insert("b", ItemState::Queued, 20);
  insert("c", ItemState::Queued, 30);
  // 10 + 20 + 30 = 60 queued bytes.
  EXPECT_EQ(store_->queue_stats().value(), (QueueStats{3, 60, 0, 0}));

  insert("d", ItemState::Skipped, 1000);
  insert("e", ItemState::Superseded, 1000);
  auto f = insert("f", ItemState::Queued, 1000);
  ASSERT_TRUE(store_->set_item_state(f, ItemState::Failed, "no"));
  auto g = insert("g", ItemState::Queued, 1000);
  ASSERT_TRUE(store_->mark_done(g, std::nullopt, std::nullopt));
  auto h = insert("h", ItemState::Queued, 5);
  // Sizes 1000 of skipped, superseded, failed and done rows stay out of queued_bytes.
  RawDb(path_).exec("UPDATE items SET state = 'Paused' WHERE id = " + std::to_string(h));  // unknown text
  // Queued: a, b, c and h (its unknown text counts as queued), 10+20+30+5 = 65 bytes. One row
  // failed (f), one done (g); d and e are not counted.
  EXPECT_EQ(store_->queue_stats().value(), (QueueStats{4, 65, 1, 1}));
}

TEST_F(QueueStoreTest, QueuedBytesBeyondSixtyFourBitsFailWhetherOrNotTheRowsShareAState) {
  constexpr std::uint64_t kHuge = 0x6000000000000000;  // two of them overflow a signed 64-bit sum
  insert("a", ItemState::Queued, kHuge);
  auto b = insert("b", ItemState::Queued, kHuge);
  auto stats = store_->queue_stats();
  ASSERT_FALSE(stats);
  // SQLite's own error for the sum, prefixed with the path like any statement error.
  EXPECT_EQ(stats.error().message(), named("integer overflow"));  // SQLite's own sum

  // an unknown state text counts as queued: its sum is added to the queued one
  RawDb(path_).exec("UPDATE items SET state = 'Paused' WHERE id = " + std::to_string(b));
  // With b's state unknown the two sizes fall in different state groups, but the unknown one's sum
  // is added to the queued one, so the total still overflows.
  stats = store_->queue_stats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), named("integer overflow"));
}

// The exact text "queued" selects rows to take and to list, while reading maps any unknown text to
// Queued.
TEST_F(QueueStoreTest, UnknownStateTextsReadAsQueuedButAreNeverTaken) {
  auto odd = insert("odd");
  RawDb(path_).exec("UPDATE items SET state = 'DONE' WHERE id = " + std::to_string(odd));
  EXPECT_EQ(get(odd).state, ItemState::Queued);
  auto next = store_->next_queued_item();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  auto latest = store_->latest_item_for_file("C:\\data", "odd");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->state, ItemState::Queued);
  // listed as queued? No: the list selects by the stored text
  EXPECT_TRUE(store_->list_items(std::vector{ItemState::Queued}, 10)->empty());
}

TEST(ItemStateText, ParsesExactTextsOnly) {
  for (auto state : {ItemState::Queued, ItemState::Done, ItemState::Failed, ItemState::Skipped,
                     ItemState::Superseded}) {
    // Each state's text parses back to that state.
    EXPECT_EQ(parse_item_state(item_state_text(state)), state);
  }
  EXPECT_EQ(item_state_text(ItemState::Superseded), "superseded");
  // Case, trailing space and abbreviation all make a text unknown, so they read as Queued.
  for (std::string_view text : {"", "Done", "done ", "FAILED", "skip", "whatever"}) {
    EXPECT_EQ(parse_item_state(text), ItemState::Queued) << text;
  }
}

TEST(StoredParts, ReadsOnlyTheExactShape) {
  EXPECT_EQ(parse_parts("[]"), PartList{});
  EXPECT_EQ(parse_parts(R"([[1,"a"],[2,"b\"c"]])"), (PartList{{1, "a"}, {2, "b\"c"}}));
  // Whitespace between tokens is accepted, and so is the largest 64-bit part number.
  EXPECT_EQ(parse_parts(" [ [ 18446744073709551615 , \"x\" ] ] "), (PartList{{18446744073709551615u, "x"}}));
  EXPECT_EQ(parse_parts(R"([[2,"b"],[1,"a"],[2,"c"]])"), (PartList{{2, "b"}, {1, "a"}, {2, "c"}}));  // kept as stored
  // Each refused: empty, not JSON, a wrong shape or arity, a string or non-number where a part or
  // ETag belongs, negative, fractional or exponent numbers, a number one beyond 64 bits, trailing
  // data, and an ETag that is not valid UTF-8.
  for (std::string_view bad :
       {"", "not json", "null", "{}", "[", "[[1,\"a\"]", "[1]", "[[1]]", "[[1,\"a\",2]]", "[[\"1\",\"a\"]]",
        "[[1,2]]", "[[-1,\"a\"]]", "[[1.5,\"a\"]]", "[[1e2,\"a\"]]", "[[18446744073709551616,\"a\"]]",
        "[[1,\"a\"]] x", "[[1,\"a\"]][]", "[[1,null]]", "[{\"1\":\"a\"}]", "[[[1,\"a\"]]]", "[[1,\"\xff\"]]"}) {
    EXPECT_EQ(parse_parts(bad), std::nullopt) << bad;
  }
  // hostile nesting is refused without building it
  EXPECT_EQ(parse_parts(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
}

TEST(StoredParts, WritesCompactJson) {
  EXPECT_EQ(format_parts(PartList{}).value(), "[]");
  // A newline is escaped as \n, while a non-ASCII letter is written as its own bytes.
  EXPECT_EQ(format_parts(PartList{{1, "e\n1"}, {10, "é"}}).value(), R"([[1,"e\n1"],[10,"é"]])");
  // An ETag that is not valid UTF-8 cannot be written; the error says so.
  auto bad = format_parts(PartList{{1, "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("UTF-8"));
}

TEST_F(QueueStoreTest, UnreadablePartListsReadAsEmpty) {
  auto id = insert("a");
  RawDb raw(path_);
  // Each value is written raw: not JSON, the wrong shape, a negative part, an empty text and NULL
  // all read as an empty list without error.
  for (std::string value : {"'not json'", "'[[1]]'", "'[[-3,\"e\"]]'", "''", "NULL"}) {
    raw.exec("UPDATE items SET parts = " + value + " WHERE id = " + std::to_string(id));
    auto row = store_->get_item(id);
    ASSERT_TRUE(row && *row) << value;
    EXPECT_TRUE((*row)->parts.empty()) << value;
  }
  // a list that cannot be written leaves the stored one alone
  ASSERT_TRUE(store_->save_parts(id, PartList{{1, "ok"}}));
  // A lone UTF-8 lead byte cannot be written, so the save fails.
  EXPECT_FALSE(store_->save_parts(id, PartList{{2, "\xc3"}}));
  // The failed save left the list stored just before it.
  EXPECT_EQ(get(id).parts, (PartList{{1, "ok"}}));
}

TEST_F(QueueStoreTest, ValuesOfTheWrongTypeFailTheRead) {
  auto a = insert("a");
  auto b = insert("b");
  RawDb raw(path_);
  raw.exec("UPDATE items SET size = 'big' WHERE id = " + std::to_string(a));
  auto row = store_->get_item(a);
  ASSERT_FALSE(row);
  // The decoder names the column by its position in ITEM_COLUMNS (size is index 5), and the store
  // adds the path in front.
  EXPECT_EQ(row.error().message(), named("invalid column type Text at index: 5, name: size"));
  auto listed = store_->list_items(std::vector{ItemState::Queued}, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), named("invalid column type Text at index: 5, name: size"));

  raw.exec("UPDATE items SET parts = x'00' WHERE id = " + std::to_string(b));
  row = store_->get_item(b);
  ASSERT_FALSE(row);
  // A blob in parts fails the read, whereas unreadable text reads as an empty list.
  EXPECT_EQ(row.error().message(), named("invalid column type Blob at index: 14, name: parts"));

  raw.exec("UPDATE items SET sha256 = CAST(x'ff61' AS TEXT) WHERE id = " + std::to_string(b));
  auto sha = store_->latest_item_for_file("C:\\data", "b");
  ASSERT_FALSE(sha);
  // Text that is not valid UTF-8 fails too; sha256 is index 2 in the columns that
  // latest_item_for_file reads.
  EXPECT_EQ(sha.error().message(), named("invalid utf-8 text at index: 2, name: sha256"));

  raw.exec("INSERT INTO meta (k, v) VALUES ('null', NULL)");
  auto meta = store_->get_meta("null");
  ASSERT_FALSE(meta);
  // A NULL meta value is a type error, not a missing key.
  EXPECT_EQ(meta.error().message(), named("invalid column type Null at index: 0, name: v"));
  // a sum over a text is no integer either
  EXPECT_EQ(store_->queue_stats().error().message(),
            named("invalid column type Real at index: 2, name: COALESCE(SUM(size), 0)"));
  // the store stays usable
  EXPECT_TRUE(store_->set_meta("k", "v"));
  // After all these failures the store still writes and reads.
  EXPECT_EQ(store_->get_meta("k").value(), "v");
}

TEST_F(QueueStoreTest, MetaValuesAreUpserted) {
  ASSERT_TRUE(store_->set_meta("k", "one"));
  ASSERT_TRUE(store_->set_meta("k", "two"));
  ASSERT_TRUE(store_->set_meta("other", ""));
  EXPECT_EQ(store_->get_meta("k").value(), "two");
  EXPECT_EQ(store_->get_meta("other").value(), "");
  // Keys are compared exactly, case included.
  EXPECT_EQ(store_->get_meta("K").value(), std::nullopt);
  // Setting "k" twice overwrote it, so two keys leave two rows.
  EXPECT_EQ(RawDb(path_).scalar("SELECT COUNT(*) FROM meta"), "2");
}

TEST_F(QueueStoreTest, PendingAbortsComeOldestFirstAndAreAddedOnce) {
  ASSERT_TRUE(store_->add_pending_abort("mp-b", "up-b"));
  ASSERT_TRUE(store_->add_pending_abort("mp-a", "up-a"));
  ASSERT_TRUE(store_->add_pending_abort("mp-c", "up-c"));
  RawDb raw(path_);
  // oldest by time stamp, whatever the order of insertion
  raw.exec("UPDATE pending_aborts SET added_at = '2020-01-01T00:00:00.000Z' WHERE multipart_id = 'mp-c'");
  // added_at is a store time stamp, whose text order is time order; mp-c's older stamp moves it to
  // the front.
  const std::string added_b = raw.scalar("SELECT added_at FROM pending_aborts WHERE multipart_id = 'mp-b'");
  EXPECT_TRUE(std::regex_match(added_b, kStamp));

  // Two bumps of mp-b, with a second add in between that changes nothing, give it 2 attempts.
  ASSERT_TRUE(store_->bump_abort_attempts("mp-b"));
  ASSERT_TRUE(store_->add_pending_abort("mp-b", "up-other"));  // already remembered: unchanged
  ASSERT_TRUE(store_->bump_abort_attempts("mp-b"));
  // Bumping an abort that is not remembered is no error.
  ASSERT_TRUE(store_->bump_abort_attempts("missing"));
  // mp-c has the oldest stamp; mp-b was added before mp-a and comes next.
  EXPECT_THAT(store_->list_pending_aborts().value(),
              ElementsAre(PendingAbort{"mp-c", "up-c", 0}, PendingAbort{"mp-b", "up-b", 2},
                          PendingAbort{"mp-a", "up-a", 0}));
  // Neither the bumps nor the repeated add touched mp-b's time stamp.
  EXPECT_EQ(raw.scalar("SELECT added_at FROM pending_aborts WHERE multipart_id = 'mp-b'"), added_b);

  ASSERT_TRUE(store_->remove_pending_abort("mp-b"));
  // Removing an abort a second time is no error.
  ASSERT_TRUE(store_->remove_pending_abort("mp-b"));
  ASSERT_TRUE(store_->remove_pending_abort("mp-a"));
  ASSERT_TRUE(store_->remove_pending_abort("mp-c"));
  EXPECT_TRUE(store_->list_pending_aborts().value().empty());
}

TEST_F(QueueStoreTest, ReopeningKeepsRowsAndConfiguresTheFile) {
  auto id = insert("a");
  ASSERT_TRUE(store_->set_meta("last_upload_at", "t"));
  ASSERT_TRUE(store_->add_pending_abort("mp", "up"));
  // Closing the store before reopening, so the second open reads only what the first stored.
  store_.reset();
  auto again = open_queue_store(path_);
  ASSERT_TRUE(again) << again.error().message();
  store_ = std::move(*again);
  EXPECT_EQ(get(id).rel, "a");
  EXPECT_EQ(store_->get_meta("last_upload_at").value(), "t");
  EXPECT_EQ(store_->list_pending_aborts().value().size(), 1u);
  // New ids continue beyond those of rows made before reopening.
  EXPECT_GT(insert("b"), id);

  RawDb raw(path_);
  // The database is left in write-ahead-log mode.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  // The three tables and the three indexes the store creates, by name.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                       "'sqlite_%' ORDER BY name)"),
            "items,items_file,items_state,items_state_size,meta,pending_aborts");
}

// A queue of a version whose rows kept no stamp of their files: it opens
// with the stamp's columns added (by the first opening only), its rows stay
// and read without a stamp, and stamps round-trip in every bit of their
// unsigned numbers.
TEST(QueueStoreOpen, AQueueWhoseRowsKeepNoStampGainsTheColumnsAndKeepsItsRows) {
  auto dir = unique_temp_dir();
  auto path = dir / "queue.sqlite";
  {
    RawDb raw(path);
    // A table of the older shape: no file_volume, file_index or ctime_ns, so its rows keep no
    // stamp.
    raw.exec(
        "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, watch TEXT NOT NULL, rel TEXT NOT NULL, "
        "remote_path TEXT NOT NULL, abs_path TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
        "sha256 TEXT NOT NULL, upload_id TEXT NOT NULL UNIQUE, state TEXT NOT NULL, attempts INTEGER NOT NULL "
        "DEFAULT 0, last_error TEXT, server_upload_id TEXT, part_size INTEGER, parts TEXT, version_id TEXT, "
        "raw_upload_id TEXT, detected_at TEXT NOT NULL, done_at TEXT)");
    raw.exec(
        "INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
        "server_upload_id, part_size, parts, detected_at) VALUES ('w', 'old.raw', 'old.raw', '/w/old.raw', 5, 6, "
        "'sha', 'u-old', 'queued', 'mp-old', 1000, '[[1,\"e1\"]]', 't')");
  }
  // Opened twice: the second opening finds the columns already added and must not fail on them.
  for (int opening = 0; opening < 2; ++opening) {
    auto store = open_queue_store(path);
    ASSERT_TRUE(store) << opening << ": " << store.error().message();
  }
  EXPECT_EQ(RawDb(path).scalar("SELECT group_concat(name, ',') FROM pragma_table_info('items') WHERE name IN "
                               "('file_volume', 'file_index', 'ctime_ns')"),
            "file_volume,file_index,ctime_ns");

  auto store = std::move(open_queue_store(path).value());
  // The old row is still queued, with its multipart upload and parts, and reads with no stamp.
  const QueueItem old = store->next_queued_item().value().value();
  EXPECT_EQ(old.rel, "old.raw");
  EXPECT_EQ(old.server_upload_id, "mp-old");
  EXPECT_EQ(old.parts, (PartList{{1, "e1"}}));
  EXPECT_FALSE(old.stamp);

  // Numbers with the top bit set, and one of all ones, check that the unsigned values survive
  // storage in every bit.
  const platform::FileStamp high{{~std::uint64_t{0}, (std::uint64_t{1} << 63) + 5}, 1'700'000'000'123'456'789};
  const platform::FileStamp low{{1, 2}, 0};
  auto id = store->insert_item(NewItem{"w", "new.raw", "new.raw", "/w/new.raw", "sha", 5, 6}, ItemState::Queued,
                               std::nullopt, high);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(store->get_item(*id).value()->stamp, high);
  // set_stamp gives an old row a stamp and replaces a new row's stamp.
  ASSERT_TRUE(store->set_stamp(old.id, low));
  EXPECT_EQ(store->get_item(old.id).value()->stamp, low);
  ASSERT_TRUE(store->set_stamp(*id, low));
  EXPECT_EQ(store->get_item(*id).value()->stamp, low);
  store.reset();
  fs::remove_all(dir);
}

TEST(QueueStoreOpen, FailsWithThePathInTheMessage) {
  auto dir = unique_temp_dir();
  // The missing folder is not created, so SQLite's open fails.
  auto path = dir / "missing" / "queue.sqlite";
  auto store = open_queue_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "open " + utf8(path) + ": unable to open database file");
  // The failure is a message only, with no cause attached.
  EXPECT_EQ(store.error().cause(), nullptr);

  // A NUL byte inside the name is refused before anything is made in the folder.
  std::string with_nul = utf8(dir / "q");
  with_nul += '\0';
  with_nul += "x";
  store = open_queue_store(from_utf8(with_nul));
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), StartsWith("open "));
  EXPECT_THAT(store.error().message(), HasSubstr("nul"));
  EXPECT_TRUE(fs::is_empty(dir));

  // a file that is not a database is refused by the set-up, named like any other open failure
  testing::write_bytes(dir / "junk.sqlite", std::string(4096, 'x'));
  store = open_queue_store(dir / "junk.sqlite");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "open " + utf8(dir / "junk.sqlite") + ": file is not a database");
  EXPECT_EQ(store.error().cause(), nullptr);
  fs::remove_all(dir);
}

TEST(QueueStoreOpen, SchemaErrorsNameTheFile) {
  auto dir = unique_temp_dir();
  auto path = dir / "queue.sqlite";
  // A foreign table under the name of one of the store's indexes makes the schema set-up fail.
  RawDb(path).exec("CREATE TABLE items_state (x)");
  auto store = open_queue_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "open " + utf8(path) + ": there is already a table named items_state");
  fs::remove_all(dir);
}

// Pages garbled as a failing disk leaves them: the file still opens (its
// first page is whole), every statement fails naming it, and the store never
// deletes, rebuilds or writes over it.
TEST_F(QueueStoreTest, AGarbledDatabaseNamesItselfInEveryErrorAndStaysAsItIs) {
  auto id = insert("a");
  ASSERT_TRUE(store_->add_pending_abort("mp", "u"));
  store_.reset();
  ASSERT_EQ(testing::garble_pages(path_), "");
  // The garbled bytes are kept to show at the end that no statement wrote to the file.
  const std::string garbled = testing::read_bytes(path_);

  auto opened = open_queue_store(path_);
  ASSERT_TRUE(opened) << opened.error().message();
  store_ = std::move(*opened);
  const std::string malformed = named("database disk image is malformed");
  const NewItem item{"C:\\data", "b", "b", "b", "aa", 1, 1};
  const std::string_view rels[] = {"a", "b"};
  // Each call is paired with its name. as_void keeps only success or error, so results of every
  // type fit one list.
  const std::vector<std::pair<const char*, Result<void>>> results = [&] {
    std::vector<std::pair<const char*, Result<void>>> r;
    auto as_void = [](const auto& result) -> Result<void> {
      VI_TRY(result);
      return {};
    };
    r.emplace_back("insert_item", as_void(store_->insert_item(item, ItemState::Queued, std::nullopt)));
    r.emplace_back("next_queued_item", as_void(store_->next_queued_item()));
    r.emplace_back("get_item", as_void(store_->get_item(id)));
    r.emplace_back("latest_item_for_file", as_void(store_->latest_item_for_file("C:\\data", "a")));
    r.emplace_back("latest_items_for_files", as_void(store_->latest_items_for_files("C:\\data", rels)));
    r.emplace_back("last_done_sha256", as_void(store_->last_done_sha256("C:\\data", "a")));
    r.emplace_back("bump_attempts", store_->bump_attempts(id, "x"));
    r.emplace_back("set_item_state", store_->set_item_state(id, ItemState::Failed, "x"));
    r.emplace_back("mark_done", store_->mark_done(id, std::nullopt, std::nullopt));
    r.emplace_back("set_multipart", store_->set_multipart(id, "mp", 1));
    r.emplace_back("retry_failed", as_void(store_->retry_failed(std::nullopt)));
    r.emplace_back("list_items", as_void(store_->list_items(std::vector{ItemState::Queued}, 10)));
    r.emplace_back("queue_stats", as_void(store_->queue_stats()));
    r.emplace_back("get_meta", as_void(store_->get_meta("last_upload_at")));
    r.emplace_back("set_meta", store_->set_meta("k", "v"));
    r.emplace_back("list_pending_aborts", as_void(store_->list_pending_aborts()));
    r.emplace_back("add_pending_abort", store_->add_pending_abort("mp2", "u2"));
    r.emplace_back("remove_pending_abort", store_->remove_pending_abort("mp"));
    return r;
  }();
  // Every operation fails with the same message, which names the file.
  for (const auto& [name, result] : results) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message(), malformed) << name;
  }
  store_.reset();
  // After closing, the file holds exactly the garbled bytes: nothing was deleted, rebuilt or
  // written over.
  EXPECT_EQ(testing::read_bytes(path_), garbled);
}

TEST(QueueStoreOpen, RefusesAPathThatIsNotUnicode) {
  auto dir = unique_temp_dir();
  fs::path path;
  // A name that cannot be UTF-8: with narrow paths a byte not valid in UTF-8, with wide paths a
  // lone surrogate.
  if constexpr (sizeof(fs::path::value_type) == 1) {
    path = dir / fs::path(std::string("q\xff.sqlite"));
  } else {
    path = dir / fs::path(std::wstring(L"q\xD800.sqlite"));
  }
  auto store = open_queue_store(path);
  ASSERT_FALSE(store);
  // The refusal shows the name with the replacement character in place of the bad unit.
  EXPECT_EQ(store.error().message(), "open " + utf8(dir / u8"q\uFFFD.sqlite") + ": the path is not valid unicode");
  // Nothing was created in the folder.
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST(QueueStoreOpen, ARelativeNameStartingWithFileIsAFileNotAUri) {
  if constexpr (sizeof(fs::path::value_type) != 1) GTEST_SKIP() << "Windows file names cannot hold ':' or '?'";
  auto dir = unique_temp_dir();
  auto old = fs::current_path();
  // The name is relative, so it is resolved in the working folder, which is set back right after
  // the open, before any assertion can return.
  fs::current_path(dir);
  {
    auto store = open_queue_store("file:queue.sqlite?mode=memory");
    fs::current_path(old);
    ASSERT_TRUE(store) << store.error().message();
  }
  // A file of exactly that name was created, so the name was not taken as a URI asking for an
  // in-memory database.
  EXPECT_TRUE(fs::exists(dir / "file:queue.sqlite?mode=memory"));
  fs::remove_all(dir);
}

TEST(QueueStoreOpen, UsesAnItemsTableWithOtherColumnsUnchanged) {
  auto dir = unique_temp_dir();
  auto path = dir / "queue.sqlite";
  {
    RawDb raw(path);
    // A foreign items table lacking most of the store's columns, with a column of its own.
    raw.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, watch TEXT, rel TEXT, state TEXT, note TEXT)");
    raw.exec("INSERT INTO items (watch, rel, state, note) VALUES ('w', 'r', 'queued', 'kept')");
  }
  auto store = open_queue_store(path);
  ASSERT_TRUE(store) << store.error().message();
  auto inserted = (*store)->insert_item(NewItem{"w", "r", "rp", "ap", "sha", 1, 2}, ItemState::Queued, std::nullopt);
  ASSERT_FALSE(inserted);
  const std::string shown = utf8(path) + ": ";
  // Statements that need the missing columns fail with SQLite's message, after the path.
  EXPECT_EQ(inserted.error().message(), shown + "table items has no column named remote_path");
  auto latest = (*store)->latest_item_for_file("w", "r");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(), shown + "no such column: size");
  // what does not need the missing columns still works
  EXPECT_EQ((*store)->queue_stats().error().message(), shown + "no such column: size");
  // Meta lives in its own table and still works.
  EXPECT_TRUE((*store)->set_meta("k", "v"));
  // The foreign table's row survived opening and the failed insert.
  EXPECT_EQ(RawDb(path).scalar("SELECT note FROM items"), "kept");
  store->reset();
  fs::remove_all(dir);
}

TEST_F(QueueStoreTest, ExtraColumnsInAnItemsTableDoNoHarm) {
  // An extra column with a default leaves the store's insertions, reads and counts working.
  RawDb(path_).exec("ALTER TABLE items ADD COLUMN note TEXT DEFAULT 'n'");
  auto id = insert("a");
  EXPECT_EQ(get(id).rel, "a");
  ASSERT_TRUE(store_->mark_done(id, "v", std::nullopt));
  EXPECT_EQ(store_->queue_stats().value(), (QueueStats{0, 0, 0, 1}));
}

TEST_F(QueueStoreTest, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 6, kPerThread = 40;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread inserts, looks up, counts and marks done its own files, 40 times; any failure is
    // counted.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string rel = fmt::format("t{}/f{}", t, i);
        auto id = store_->insert_item(NewItem{"w", rel, rel, rel, "sha", 1, 1}, ItemState::Queued, std::nullopt);
        // A lookup error and a missing row both count as failures, since value_or turns the error
        // into nullopt.
        if (!id || !store_->latest_item_for_file("w", rel).value_or(std::nullopt) || !store_->queue_stats() ||
            !store_->mark_done(*id, std::nullopt, std::nullopt)) {
          ++failures;
        }
      }
    });
  }
  // Clearing the jthreads joins them, so every thread has ended before the counts are read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads × 40 files = 240 rows done.
  EXPECT_EQ(store_->queue_stats().value().done, kThreads * kPerThread);
}

TEST(UploadId, IsAVersion4UuidAndNeverRepeats) {
  // Version digit 4 at index 14, and one of 8, 9, a or b at index 19.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 20000; ++i) {
    auto id = new_upload_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    ASSERT_TRUE(std::regex_match(*id, form)) << *id;
    variants.insert((*id)[19]);
    ASSERT_TRUE(seen.insert(*id).second) << "repeated " << *id;
  }
  // Over 20000 ids every one of the four variant digits turned up at index 19.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(StoreTimeStamp, HasExactlyThreeFractionDigits) {
  for (int i = 0; i < 100; ++i) {
    auto t = now_rfc3339();
    // Always 24 characters, so three fraction digits even when the milliseconds end in zeros.
    ASSERT_EQ(t.size(), 24u) << t;
    ASSERT_TRUE(std::regex_match(t, kStamp)) << t;
  }
}

// --- two processes on one file ---------------------------------------------
//
// The second process is this test program itself, run as the helper process
// below, steered by environment variables.

// What a reader that remembers which files the queue records must be told:
// each file whose newest row may stop standing for it, by this store's own
// statements. Rows made done or failed, or put back by a retry, still stand.
TEST_F(QueueStoreTest, NotesTheFilesWhoseRowsMayStopStandingForThem) {
  const WatchKey watch = watch_key("C:\\data");
  // Expected keys in sorted order, to compare with the sorted taken files.
  const auto keys = [&](std::initializer_list<std::string_view> rels) {
    std::vector<FileKey> out;
    for (std::string_view rel : rels) out.push_back(file_key(watch, rel));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Takes the changes and sorts them, as they come in no order and maybe repeated.
  const auto take = [&] {
    RowChanges changes;
    store_->take_row_changes(changes);
    std::sort(changes.files.begin(), changes.files.end());
    return changes;
  };
  EXPECT_TRUE(take().everything) << "the first look knows nothing yet";

  const std::int64_t a = insert("a"), b = insert("b"), c = insert("c"), d = insert("d"), e = insert("e");
  RowChanges changes = take();
  EXPECT_FALSE(changes.everything);
  // Each insertion gave its file a newer row, so all five files are noted.
  EXPECT_EQ(changes.files, keys({"a", "b", "c", "d", "e"})) << "each file got a newer row";

  // Done, failed, bumped, multipart and retried rows still stand for their files, so none of these
  // is noted.
  ASSERT_TRUE(store_->mark_done(a, "v1", std::nullopt));
  ASSERT_TRUE(store_->set_item_state(b, ItemState::Failed, "refused: too large"));
  ASSERT_TRUE(store_->bump_attempts(c, "timed out"));
  ASSERT_TRUE(store_->set_multipart(c, "mp-1", 5));
  ASSERT_TRUE(store_->save_parts(c, std::vector<std::pair<std::uint64_t, std::string>>{{1, "e1"}}));
  ASSERT_TRUE(store_->clear_multipart(c));
  ASSERT_EQ(store_->retry_failed(std::vector<std::int64_t>{b}).value_or(0), 1u);
  changes = take();
  EXPECT_FALSE(changes.everything);
  EXPECT_TRUE(changes.files.empty());

  ASSERT_TRUE(store_->set_item_state(d, ItemState::Superseded, "changed"));
  ASSERT_TRUE(store_->set_item_state(e, ItemState::Skipped, "the file was removed before it could be uploaded"));
  // A change of a missing row names no file and is not noted.
  ASSERT_TRUE(store_->set_item_state(9999, ItemState::Superseded, "no such row"));
  changes = take();
  EXPECT_FALSE(changes.everything);
  EXPECT_EQ(changes.files, keys({"d", "e"}));
  // A second take right after hands over nothing.
  changes = take();
  EXPECT_FALSE(changes.everything);
  EXPECT_TRUE(changes.files.empty()) << "handed over once";
}

// Another process (the queue retry command, say) does not note its changes
// here: any write of another connection means everything may have changed.
// Its reads do not.
TEST_F(QueueStoreTest, AWriteOfAnotherConnectionMeansEverythingMayHaveChanged) {
  RowChanges changes;
  // The first take (everything) is spent, so the next look starts clean.
  store_->take_row_changes(changes);
  insert("a", ItemState::Failed);
  // This store's own insertion notes its file but never means everything.
  store_->take_row_changes(changes);
  EXPECT_FALSE(changes.everything);
  {
    auto other = open_queue_store(path_);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->queue_stats());
    const ItemState failed[] = {ItemState::Failed};
    ASSERT_EQ((*other)->list_items(failed, 10).value().size(), 1u);
  }
  store_->take_row_changes(changes);
  // Another connection's opening and reads leave the data version as it was.
  EXPECT_FALSE(changes.everything) << "opening and reading write nothing";
  {
    auto other = open_queue_store(path_);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_EQ((*other)->retry_failed(std::nullopt).value_or(0), 1u);
  }
  store_->take_row_changes(changes);
  // The other connection's retry changed the data version, so everything must be forgotten.
  EXPECT_TRUE(changes.everything);
  store_->take_row_changes(changes);
  EXPECT_FALSE(changes.everything) << "told once";
}

// A row whose file cannot be read back cannot be named: everything may have
// changed then.
TEST_F(QueueStoreTest, AChangedRowThatCannotBeNamedMeansEverything) {
  RawDb raw(path_);
  // A blob in watch, written behind the store's back, so the row's file cannot be read back as
  // text.
  raw.exec("INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
           "detected_at) VALUES (X'00', 'odd', 'o', 'o', 1, 1, 's', 'u-odd', 'queued', 't')");
  const std::int64_t id = std::stoll(raw.scalar("SELECT id FROM items WHERE rel = 'odd'"));
  RowChanges changes;
  store_->take_row_changes(changes);
  store_->take_row_changes(changes);
  // Two takes clear the first look and the raw insertion.
  ASSERT_FALSE(changes.everything);
  // Superseding the row makes the store name its file, which fails on the blob, so everything is
  // noted instead.
  ASSERT_TRUE(store_->set_item_state(id, ItemState::Superseded, "changed"));
  store_->take_row_changes(changes);
  EXPECT_TRUE(changes.everything);
}

// The environment through which the parent steers the helper process: database path, mode, and
// marker file.
constexpr const char* kChildDb = "VI_STORE_CHILD_DB";
constexpr const char* kChildMode = "VI_STORE_CHILD_MODE";
constexpr const char* kChildMarker = "VI_STORE_CHILD_MARKER";

// The moment a statement of this process starts to wait for another's write
// lock, made visible: a file system of SQLite's that passes everything to the
// usual one and writes a marker file the first time the write lock of a WAL
// database (shared-memory lock 0) is refused. The store's own busy handling
// stays as it is; only the refusal is seen.
namespace lock_marker {

// Set once before registration and read by shm_lock; `marked` makes the marker file be written
// only once.
fs::path marker;
std::atomic<bool> marked{false};
sqlite3_vfs* usual = nullptr;
sqlite3_vfs vfs;

// The usual file follows ours in the same allocation.
struct File {
  sqlite3_file base;
};
sqlite3_file* usual_file(sqlite3_file* file) {
  // One File past ours is where the usual file's bytes begin.
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1);
}
const sqlite3_io_methods& usual_methods(sqlite3_file* file) { return *usual_file(file)->pMethods; }

// Passes the lock request on unchanged. Only an exclusive lock request on slot 0 refused with
// SQLITE_BUSY writes the marker, and only the first such refusal.
int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  const int rc = usual_methods(file).xShmLock(usual_file(file), offset, n, flags);
  constexpr int kWriteLock = 0;
  if (rc == SQLITE_BUSY && offset == kWriteLock && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
      !marked.exchange(true)) {
    testing::write_bytes(marker, "waiting");
  }
  return rc;
}

// The methods of our files for one set of the usual ones: each passes the
// call on to the file's own, so the only difference is the lock report.
const sqlite3_io_methods* shim_for(const sqlite3_io_methods& m) {
  // One shim per usual method table, kept for the process's life, since SQLite holds the pointer
  // for as long as the file is open.
  static std::map<const sqlite3_io_methods*, sqlite3_io_methods> shims;
  auto [it, added] = shims.try_emplace(&m);
  sqlite3_io_methods& shim = it->second;
  // A table already built for these methods is reused as it is.
  if (!added) return &shim;
  // Same iVersion as the usual table, so SQLite calls only the methods the usual one provides.
  shim.iVersion = m.iVersion;
  shim.xClose = [](sqlite3_file* f) { return usual_methods(f).xClose(usual_file(f)); };
  shim.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return usual_methods(f).xRead(usual_file(f), b, n, o);
  };
  shim.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return usual_methods(f).xWrite(usual_file(f), b, n, o);
  };
  shim.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    return usual_methods(f).xTruncate(usual_file(f), size);
  };
  shim.xSync = [](sqlite3_file* f, int fl) { return usual_methods(f).xSync(usual_file(f), fl); };
  shim.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    return usual_methods(f).xFileSize(usual_file(f), size);
  };
  shim.xLock = [](sqlite3_file* f, int level) { return usual_methods(f).xLock(usual_file(f), level); };
  shim.xUnlock = [](sqlite3_file* f, int level) { return usual_methods(f).xUnlock(usual_file(f), level); };
  shim.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return usual_methods(f).xCheckReservedLock(usual_file(f), out);
  };
  shim.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return usual_methods(f).xFileControl(usual_file(f), op, arg);
  };
  shim.xSectorSize = [](sqlite3_file* f) { return usual_methods(f).xSectorSize(usual_file(f)); };
  shim.xDeviceCharacteristics = [](sqlite3_file* f) {
    return usual_methods(f).xDeviceCharacteristics(usual_file(f));
  };
  // An optional method stays null when the usual table lacks it, so SQLite sees the same
  // capabilities. The unary + turns each lambda into a plain function pointer for the conditional.
  shim.xShmMap =
      m.xShmMap == nullptr ? nullptr : +[](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return usual_methods(f).xShmMap(usual_file(f), region, size, extend, out);
      };
  // The one method that differs: lock requests go through shm_lock.
  shim.xShmLock = m.xShmLock == nullptr ? nullptr : &shm_lock;
  shim.xShmBarrier =
      m.xShmBarrier == nullptr ? nullptr : +[](sqlite3_file* f) { usual_methods(f).xShmBarrier(usual_file(f)); };
  shim.xShmUnmap = m.xShmUnmap == nullptr ? nullptr : +[](sqlite3_file* f, int drop) {
    return usual_methods(f).xShmUnmap(usual_file(f), drop);
  };
  shim.xFetch = m.xFetch == nullptr ? nullptr : +[](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
    return usual_methods(f).xFetch(usual_file(f), o, n, out);
  };
  shim.xUnfetch = m.xUnfetch == nullptr ? nullptr : +[](sqlite3_file* f, sqlite3_int64 o, void* p) {
    return usual_methods(f).xUnfetch(usual_file(f), o, p);
  };
  return &shim;
}

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // Clearing the inner methods first shows afterwards whether the usual open set any.
  sqlite3_file* inner = usual_file(file);
  inner->pMethods = nullptr;
  const int rc = usual->xOpen(usual, name, inner, flags, out_flags);
  // A file whose opening failed is closed only when it has methods.
  file->pMethods = inner->pMethods == nullptr ? nullptr : shim_for(*inner->pMethods);
  return rc;
}

}  // namespace lock_marker

// Makes every database this process opens from now on write `marker` when
// it is first refused the write lock. Call once, before opening.
bool mark_when_the_write_lock_is_refused(const fs::path& marker) {
  using namespace lock_marker;
  // The marker path must be set before any database opens through the new file system.
  lock_marker::marker = marker;
  usual = sqlite3_vfs_find(nullptr);
  if (usual == nullptr) return false;
  // A copy of the usual file system under a new name, with room for both files and our open; every
  // other method stays the usual one.
  vfs = *usual;
  vfs.zName = "vi-lock-marker";
  vfs.szOsFile = static_cast<int>(sizeof(File)) + usual->szOsFile;
  vfs.xOpen = &lock_marker::open;
  // Registered as the default (1), so open_queue_store in this process uses it without being told.
  return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

// Runs in the second process. "insert" adds 50 rows and makes each done; "wait" adds one row that
// must wait for the parent's open write transaction.
VI_HELPER_PROCESS(QueueStoreSecondProcess) {
  const char* db = std::getenv(kChildDb);
  const char* mode = std::getenv(kChildMode);
  ASSERT_TRUE(db && mode) << "run by the two-process tests only";
  // Only the "wait" test passes a marker path; an empty value leaves the usual file system in
  // place.
  if (const char* marker = std::getenv(kChildMarker); marker && *marker) {
    ASSERT_TRUE(mark_when_the_write_lock_is_refused(from_utf8(marker)));
  }
  auto store = open_queue_store(from_utf8(db));
  ASSERT_TRUE(store) << store.error().message();
  if (std::string_view(mode) == "insert") {
    // The parent's committed row must be visible to a second process before it starts writing.
    auto first = (*store)->latest_item_for_file("C:\\data", "parent-first");
    ASSERT_TRUE(first && *first) << "the other process's row is visible";
    for (int i = 0; i < 50; ++i) {
      std::string rel = "child-" + std::to_string(i);
      auto id = (*store)->insert_item(NewItem{"w", rel, rel, rel, "sha", 1, 1}, ItemState::Queued, std::nullopt);
      ASSERT_TRUE(id) << id.error().message();
      ASSERT_TRUE((*store)->mark_done(*id, std::nullopt, std::nullopt));
    }
  } else if (std::string_view(mode) == "wait") {
    auto id = (*store)->insert_item(NewItem{"w", "child", "c", "c", "sha", 1, 1}, ItemState::Queued, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
  }
}

// The marker defaults to an empty path, which reaches the child as an empty variable and so marks
// nothing.
Result<platform::ChildProcess> start_child(const fs::path& db, std::string_view mode, const fs::path& marker = {}) {
  return testing::spawn_helper_process(
      "QueueStoreSecondProcess", {{kChildDb, utf8(db)}, {kChildMode, std::string(mode)}, {kChildMarker, utf8(marker)}});
}

TEST_F(QueueStoreTest, TwoProcessesUseOneFileAtOnce) {
  insert("parent-first");
  auto child = start_child(path_, "insert");
  ASSERT_TRUE(child) << child.error().message();
  // The parent writes while the child inserts, so the two processes' statements meet each other's
  // write locks and must wait, not fail.
  for (int i = 0; i < 50; ++i) {
    auto id = insert("parent-" + std::to_string(i));
    ASSERT_TRUE(store_->set_item_state(id, ItemState::Failed, "x"));
  }
  EXPECT_EQ(child->wait().value_or(-1), 0);
  // parent-first stays queued (size 10), the parent's 50 rows failed, and the child's 50 rows are
  // done.
  EXPECT_EQ(store_->queue_stats().value(), (QueueStats{1, 10, 50, 50}));
  auto latest = store_->latest_item_for_file("w", "child-49");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->state, ItemState::Done);
}

TEST_F(QueueStoreTest, AStatementWaitsForTheOtherProcesssWriteLock) {
  const fs::path marker = dir_ / "child-waits";
  RawDb holder(path_);
  // BEGIN IMMEDIATE takes the write lock at once, and the insert below keeps the transaction open
  // until COMMIT.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec("INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
              "detected_at) VALUES ('w', 'holder', 'h', 'h', 1, 1, 's', 'u-holder', 'queued', 't')");
  auto child = start_child(path_, "wait", marker);
  ASSERT_TRUE(child) << child.error().message();
  // Hold the lock until the child's insertion has met it; a child that got
  // through without meeting it has ended meanwhile.
  std::optional<int> ended;
  // Polls for up to 120 s: either the marker shows the child was refused the lock, or the child
  // has already ended.
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (fs::exists(marker)) return true;
        ended = child->wait_for(std::chrono::milliseconds(0)).value_or(std::nullopt);
        return ended.has_value();
      },
      std::chrono::seconds(120)));
  // A child that ended without the marker never met the lock; its exit code is shown.
  ASSERT_TRUE(fs::exists(marker)) << "the child's insertion never met the lock (it ended with " << *ended << ")";
  // Releasing the lock lets the child's waiting insertion go through within its 10 s wait.
  holder.exec("COMMIT");
  // Exit code 0 either way: the one already seen, or the one the wait returns.
  EXPECT_EQ(ended ? *ended : child->wait().value_or(-1), 0);
  // The child's row came after the holder's: it waited for the commit.
  EXPECT_GT(std::stoll(holder.scalar("SELECT id FROM items WHERE rel = 'child'")),
            std::stoll(holder.scalar("SELECT id FROM items WHERE rel = 'holder'")));
}

}  // namespace
}  // namespace vi
