// A watched tree of many files that the queue records already, as on a lab
// PC after months of use: folders of 1000 small files, and done rows with the
// sizes and times a walk reads now, so a scan pass finds nothing new.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "agent/walk.h"
#include "base/text.h"
#include "base/time.h"
#include "store/queue_store.h"
#include "testing/temp_dir.h"

namespace vi::bench {

// Makes `watch` with `files` files and fills the queue database at `db_path`
// (created when missing) with `rows_per_file` done rows per file, the older
// ones standing for earlier versions (their sizes differ). The rows name the
// watch folder as `watch` reads as text, so give it as an absolute path, as
// the settings hold it. The number of rows, or an error text.
inline Result<long> prepare_recorded_tree(const std::filesystem::path& watch, const std::filesystem::path& db_path,
                                          int files, int rows_per_file) {
  constexpr int kPerFolder = 1000;
  for (int i = 0; i < files; ++i) {
    const std::filesystem::path folder = watch / ("run-" + std::to_string(i / kPerFolder));
    if (i % kPerFolder == 0) std::filesystem::create_directories(folder);
    testing::write_bytes(folder / ("sample-" + std::to_string(i) + ".csv"), "1,2,3,4,5\n");
  }
  std::filesystem::create_directories(db_path.parent_path());
  VI_TRY(open_queue_store(db_path));

  // One transaction, so preparing takes seconds, not minutes.
  WalkResult walked;
  VI_TRY(walk_watch_folder(watch, true, {}, nullptr, walked));
  sqlite3* db = nullptr;
  if (sqlite3_open(path_to_text(db_path).c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return fail("cannot open the queue");
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
                     "detected_at, done_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, 'done', ?8, ?8)",
                     -1, &insert, nullptr);
  const std::string watch_text = path_to_text(watch);
  const std::string sha(64, 'a');
  const std::string now = now_rfc3339();
  long n = 0;
  std::string failure;
  for (int version = rows_per_file - 1; version >= 0 && failure.empty(); --version) {
    for (const auto& f : walked.files) {
      const std::string abs = native_to_text(f.path);
      const std::string rel(f.rel);
      const std::string id = "bench-" + std::to_string(n++);
      sqlite3_bind_text(insert, 1, watch_text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, rel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, abs.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(f.size) + version);
      sqlite3_bind_int64(insert, 5, f.mtime_ns);
      sqlite3_bind_text(insert, 6, sha.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 7, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 8, now.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        failure = sqlite3_errmsg(db);
        break;
      }
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  if (failure.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failure = sqlite3_errmsg(db);
  sqlite3_close(db);
  if (!failure.empty()) return fail(failure);
  return n;
}

}  // namespace vi::bench
