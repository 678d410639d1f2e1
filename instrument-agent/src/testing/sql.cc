/*
 * Each call opens its own SQLite connection on the queue database, runs one piece of work and
 * closes the connection before it returns. The work is running a statement, reading first columns,
 * planting a row the store cannot parse, or overwriting every page after the first. Failures come
 * back as text, not as exceptions, so the test decides what they mean.
 */
#include "testing/sql.h"

#include <sqlite3.h>

#include "base/text.h"
#include "platform/fs.h"
#include "store/queue_store.h"

namespace vi::testing {

std::string run_sql(const std::filesystem::path& db, const std::string& statement) {
  sqlite3* connection = nullptr;
  // sqlite3_open can hand back a handle even when it fails, so that handle is closed here as well;
  // closing a null handle does nothing.
  if (sqlite3_open(path_to_text(db).c_str(), &connection) != SQLITE_OK) {
    sqlite3_close(connection);
    return "cannot open " + path_to_text(db);
  }
  // Waits up to ten seconds for a lock held by another connection, such as the store's, before
  // giving up with a busy error.
  sqlite3_busy_timeout(connection, 10000);
  char* err = nullptr;
  const int rc = sqlite3_exec(connection, statement.c_str(), nullptr, nullptr, &err);
  // An error without a message still gives the non-empty "failed", so "" means success and nothing
  // else.
  std::string message = rc == SQLITE_OK ? "" : (err != nullptr ? err : "failed");
  sqlite3_free(err);
  sqlite3_close(connection);
  return message;
}

std::vector<std::string> query_sql(const std::filesystem::path& db, const std::string& statement) {
  sqlite3* connection = nullptr;
  if (sqlite3_open(path_to_text(db).c_str(), &connection) != SQLITE_OK) {
    sqlite3_close(connection);
    return {"error: cannot open " + path_to_text(db)};
  }
  sqlite3_busy_timeout(connection, 10000);
  std::vector<std::string> rows;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      connection, statement.c_str(),
      [](void* out, int columns, char** values, char**) {
        // Only column 0 is kept. A row with no columns, or with NULL there, adds "" so the count
        // of entries still equals the count of rows.
        static_cast<std::vector<std::string>*>(out)->push_back(columns > 0 && values[0] != nullptr ? values[0] : "");
        return 0;
      },
      &rows, &err);
  // On failure, any rows already gathered are dropped in favour of the single error entry.
  if (rc != SQLITE_OK) rows = {std::string("error: ") + (err != nullptr ? err : "failed")};
  sqlite3_free(err);
  sqlite3_close(connection);
  return rows;
}

std::string plant_unreadable_row(const std::filesystem::path& db, const std::string& watch, const std::string& rel) {
  // Turns text into an SQL string literal by doubling each single quote, so it's becomes 'it''s'.
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // The size column gets the text 'not a number'. upload_id is built from rel, so rel "a.txt"
  // gives 'planted-a.txt' and a second plant for the same rel gets the same id.
  return run_sql(db,
                 "INSERT INTO items (watch, rel, remote_path, abs_path, size, mtime_ns, sha256, upload_id, state, "
                 "detected_at) VALUES (" +
                     quoted(watch) + ", " + quoted(rel) + ", 'r', 'a', 'not a number', 0, 's', " +
                     quoted("planted-" + rel) + ", 'queued', 't')");
}

std::string garble_pages(const std::filesystem::path& db) {
  const std::filesystem::path wal = queue_store_files(db).wal;
  std::error_code ec;
  // A log that is missing or empty does not count. The error code absorbs a missing file, so only
  // a log with content stops the damage.
  if (const auto size = std::filesystem::file_size(wal, ec); !ec && size > 0) {
    return "a write-ahead log is left beside it";
  }
  auto read = platform::read_file(db);
  if (!read) return "cannot read " + path_to_text(db);
  std::string bytes = std::move(*read);
  // The page size is the big-endian number at offset 16 of the header; 1
  // stands for 65536.
  if (bytes.size() < 100 || !bytes.starts_with(std::string_view("SQLite format 3\0", 16))) {
    return "not a database: " + path_to_text(db);
  }
  // For example, bytes 0x10 0x00 give a page size of 4096.
  std::size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  if (page == 1) page = 65536;
  // At least one byte must lie past the first page, or there would be nothing to garble.
  if (bytes.size() <= page) return "the database has only one page";
  // 0xA5 is no page type, so the first look at any table or index fails.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(page), bytes.end(), '\xA5');
  // The whole file is written back in place; "" means success.
  return platform::write_file(db, bytes) ? "" : "cannot write " + path_to_text(db);
}

}  // namespace vi::testing
