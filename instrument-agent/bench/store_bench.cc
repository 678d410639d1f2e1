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

#include "queue_rows.h"
#include "store/queue_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vi::bench::row_rel;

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
  if (!vi::bench::fill_queue(path, rows, "D:\\export", [](long) { return "done"; })) {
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
    auto latest = store.latest_item_for_file("D:\\export", row_rel(pick(gen)));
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
    std::string rel = row_rel(pick(gen));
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
