// Rates of the queue store's hot statements on a database of 100,000 rows:
// what a scan pass does per new file (insert_item and latest_item_for_file),
// and latest_item_for_file alone (every settled file of every pass). The
// lookup is also timed with the statement prepared anew for every call, to
// show what keeping prepared statements saves.
//
//   store_bench [folder] [rows]   (defaults: a new folder in the temp folder, 100000)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/queue_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string rel_of(long i) { return "run-" + std::to_string(i / 100) + "/sample-" + std::to_string(i) + ".csv"; }

// Bulk rows in one transaction; the store's own insert commits (and syncs)
// every row, which is what is timed below but far too slow for set-up.
bool fill(const fs::path& db_path, long rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.string().c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
                     "detected_at, done_at) VALUES ('D:\\export', ?1, ?1, ?1, ?2, ?3, ?4, ?5, 'done', "
                     "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                     -1, &stmt, nullptr);
  const std::string sha(64, 'a');
  for (long i = 0; i < rows; ++i) {
    std::string rel = rel_of(i);
    std::string upload_id = "bench-" + std::to_string(i);
    sqlite3_bind_text(stmt, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 1000 + i);
    sqlite3_bind_int64(stmt, 3, 1700000000000000000 + i);
    sqlite3_bind_text(stmt, 4, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, upload_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) return false;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

double rate(long n, Clock::time_point t0) { return n / std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vi-store-bench";
  const long rows = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "queue.sqlite";

  auto opened = vi::open_queue_store(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto& store = **opened;
  if (!fill(path, rows)) {
    std::fprintf(stderr, "could not fill the database\n");
    return 1;
  }
  std::printf("database: %s, %ld rows\n", path.string().c_str(), rows);

  std::mt19937 gen(1);
  std::uniform_int_distribution<long> pick(0, rows - 1);

  // A scan pass meeting new files: the lookup finds nothing, then the insertion.
  const long inserts = 2000;
  const std::string sha(64, 'b');
  auto t0 = Clock::now();
  for (long i = 0; i < inserts; ++i) {
    std::string rel = "new/" + std::to_string(i) + ".csv";
    auto latest = store.latest_item_for_file("D:\\export", rel);
    auto id = store.insert_item(vi::NewItem{"D:\\export", rel, rel, rel, sha, 10, 20}, vi::ItemState::Queued,
                                std::nullopt);
    if (!latest || !id) return 1;
  }
  std::printf("latest_item_for_file + insert_item: %10.0f per second (each insertion synced to disk)\n",
              rate(inserts, t0));

  // A pass over files already known: the lookup alone.
  const long lookups = 200000;
  long found = 0;
  t0 = Clock::now();
  for (long i = 0; i < lookups; ++i) {
    auto latest = store.latest_item_for_file("D:\\export", rel_of(pick(gen)));
    if (!latest) return 1;
    found += latest->has_value();
  }
  std::printf("latest_item_for_file:               %10.0f per second (%ld found)\n", rate(lookups, t0), found);

  // The same lookup, prepared anew for every call.
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  t0 = Clock::now();
  for (long i = 0; i < lookups; ++i) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT size, mtime_ns, sha256, state FROM items WHERE watch = ?1 AND rel = ?2 ORDER BY id "
                       "DESC LIMIT 1",
                       -1, &stmt, nullptr);
    std::string rel = rel_of(pick(gen));
    sqlite3_bind_text(stmt, 1, "D:\\export", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, rel.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) return 1;
    sqlite3_finalize(stmt);
  }
  std::printf("same lookup, prepared every call:   %10.0f per second\n", rate(lookups, t0));
  sqlite3_close(db);

  opened->reset();
  fs::remove_all(dir);
  return 0;
}
