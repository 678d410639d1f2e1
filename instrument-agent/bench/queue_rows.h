// Bulk queue rows for the benchmarks: one transaction, as set-up only (the
// store's own insertion commits, and syncs, every row).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace vi::bench {

// The relative path of row i: a hundred files per run folder.
inline std::string row_rel(long i) { return "run-" + std::to_string(i / 100) + "/sample-" + std::to_string(i) + ".csv"; }

// Appends `rows` rows of the watch folder `watch` to the queue database at
// `db_path`, whose schema exists; row i has the state state_of(i).
template <class StateOf>
bool fill_queue(const std::filesystem::path& db_path, long rows, const char* watch, StateOf state_of) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.string().c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
                     "detected_at, done_at) VALUES (?6, ?1, ?1, ?1, ?2, ?3, ?4, ?5, ?7, "
                     "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                     -1, &stmt, nullptr);
  const std::string sha(64, 'a');
  bool ok = stmt != nullptr;
  for (long i = 0; ok && i < rows; ++i) {
    std::string rel = row_rel(i);
    std::string upload_id = "bench-" + std::to_string(i);
    sqlite3_bind_text(stmt, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 1000 + i);
    sqlite3_bind_int64(stmt, 3, 1700000000000000000 + i);
    sqlite3_bind_text(stmt, 4, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, upload_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, watch, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 7, state_of(i), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace vi::bench
