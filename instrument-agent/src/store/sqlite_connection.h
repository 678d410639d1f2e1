// A thin layer over one SQLite connection for the queue store: statements
// prepared once and kept, positional binding, typed column reads whose errors
// name the column. Every error it makes names the database file first
// ("{name}: {cause}"): a user who meets one must know which file is at fault.
// Not thread-safe: the store's mutex guards every use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vi::store_detail {

class Statement;

class Connection {
 public:
  // Takes ownership of an open connection; `name` is the database file as
  // shown to the user.
  Connection(sqlite3* db, std::string name) : db_(db), name_(std::move(name)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement for `sql`, kept for later calls (`sql` must be a fixed text:
  // the cache is never trimmed).
  Result<Statement> prepare(std::string_view sql);
  // A statement for `sql` that is finalised after use.
  Result<Statement> prepare_once(std::string_view sql);

  // Runs statements that return nothing of interest, stopping at the first failure.
  Result<void> exec(const char* sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

  // SQLite's message for the connection's last failure.
  Error last_error() const;
  // "{name}: {message}".
  Error error(std::string_view message) const;

 private:
  sqlite3* db_;
  std::string name_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// One use of a prepared statement; reset (and its bindings released) or
// finalised when it goes out of scope, so no read snapshot outlives the call.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters by position, 1 first. A text is bound without copying: it must
  // outlive the statement's use.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, std::optional<std::string_view> value);
  Result<void> bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done.
  Result<void> run();

  // Column reads of the current row, index 0 first. A value of another type
  // (NULL included, unless optional) is an error naming the column.
  Result<std::int64_t> int64(int index);
  Result<std::optional<std::int64_t>> optional_int64(int index);
  Result<std::string> text(int index);
  Result<std::optional<std::string>> optional_text(int index);

 private:
  friend class Connection;
  Statement(const Connection& connection, sqlite3_stmt* stmt, bool cached)
      : connection_(&connection), stmt_(stmt), cached_(cached) {}
  Error type_error(int index, int actual_type) const;
  Error sqlite_error() const;

  const Connection* connection_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

}  // namespace vi::store_detail
