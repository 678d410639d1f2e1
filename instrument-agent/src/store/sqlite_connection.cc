/*
 * Wraps one SQLite connection for the store. Connection owns the handle, plus a cache of
 * persistent prepared statements keyed by their exact SQL text. It hands out Statement objects
 * that borrow either a cached handle or a one-off one. A Statement binds parameters, steps, and
 * reads typed columns. When it is destroyed, a cached handle is reset and its bindings cleared,
 * ready for the next prepare of the same SQL, while a one-off handle is finalised. Every error
 * passes through Connection::error, which puts the database name first, so a Statement keeps a
 * pointer to its Connection and must not outlive it.
 */
#include "store/sqlite_connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "base/text.h"

namespace vi::store_detail {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Connection::~Connection() {
  // Each cached statement is finalised before the handle is closed. One-off statements are
  // finalised by their own Statement when it goes out of scope.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // A hit reuses the kept handle without preparing again. The map's transparent comparator lets
  // the string_view be looked up without building a std::string. Two Statements made from the same
  // SQL and alive at once would step the same handle.
  if (auto it = cache_.find(sql); it != cache_.end()) return Statement(*this, it->second, true);
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT marks the statement as long-lived and reused. On failure nothing is
  // added to the cache, so a later call with the same SQL prepares again.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(last_error());
  }
  cache_.emplace(std::string(sql), stmt);
  return Statement(*this, stmt, true);
}

Result<Statement> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // No persistent flag here, because this handle is finalised as soon as its Statement is
  // destroyed.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return Statement(*this, stmt, false);
}

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message that sqlite3_exec allocated is preferred, with the connection's message as the
    // fallback. The Error is built before sqlite3_free releases the text it was made from.
    Error e = error(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Rows changed by the connection's most recent INSERT, UPDATE or DELETE, as a 64-bit count.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Error Connection::last_error() const { return error(sqlite3_errmsg(db_)); }

// Example: with name_ "queue.db" and message "disk I/O error", the text is "queue.db: disk I/O
// error".
Error Connection::error(std::string_view message) const { return Error(fmt::format("{}: {}", name_, message)); }

// The moved-from Statement is left with a null handle, so its destructor returns at once. Without
// the exchange, the same handle would be reset or finalised twice.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // A cached handle goes back reset to its first row, with no bindings, so no text pointer from
  // this use stays bound and the next user starts clean. A one-off handle is finalised instead.
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// SQLite keeps the last error on the connection, not on the statement, so the message is read
// through the Connection, which also adds the database name.
Error Statement::sqlite_error() const { return connection_->last_error(); }

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(sqlite_error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  // The text outlives the statement's use, and the bindings are cleared
  // before the statement is released.
  // SQLite binds NULL for a null pointer, but an empty view may have one.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_STATIC makes SQLite keep the pointer rather than a copy. The size is passed explicitly,
  // so the text needs no terminator and may contain NUL bytes.
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(sqlite_error());
  }
  return {};
}

Result<void> Statement::bind(int index, std::optional<std::string_view> value) {
  // nullopt binds SQL NULL. An engaged but empty view binds an empty text, not NULL.
  return value ? bind(index, *value) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(sqlite_error());
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  // Only SQLITE_ROW and SQLITE_DONE count as success. Any other code, SQLITE_BUSY for example,
  // becomes an error carrying the connection's message.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error());
}

Result<void> Statement::run() {
  for (;;) {
    // VI_ASSIGN returns the step's error from run at once. Rows the statement yields are stepped
    // past and discarded.
    VI_ASSIGN(row, step());
    if (!row) return {};
  }
}

Error Statement::type_error(int index, int actual_type) const {
  // The column name can come back null, hence the "?". Example: reading index 2, named "path",
  // when it holds NULL gives "<db>: invalid column type Null at index: 2, name: path".
  const char* name = sqlite3_column_name(stmt_, index);
  return connection_->error(fmt::format("invalid column type {} at index: {}, name: {}", type_name(actual_type),
                                       index, name != nullptr ? name : "?"));
}

Result<std::int64_t> Statement::int64(int index) {
  // The stored type is checked before reading, so nothing is converted: a text "5" is an error,
  // not the number 5.
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(index, type));
  return sqlite3_column_int64(stmt_, index);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int index) {
  // Only NULL counts as absent. Any other non-integer type still fails through int64 with its type
  // error.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::int64_t>();
  VI_ASSIGN(v, int64(index));
  return std::optional<std::int64_t>(v);
}

Result<std::string> Statement::text(int index) {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(type_error(index, type));
  // The text pointer is taken before the byte count, so the count describes the text form that was
  // returned.
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::unexpected(sqlite_error());  // out of memory
  // Built from pointer and size, so an embedded NUL byte is kept as data.
  std::string value(data, static_cast<std::size_t>(size));
  // Texts leave the store as UTF-8; a file written by something else may hold other bytes.
  if (!is_valid_utf8(value)) {
    // Bad bytes are never returned. The error gives only the index and column name, not the
    // content.
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(connection_->error(
        fmt::format("invalid utf-8 text at index: {}, name: {}", index, name != nullptr ? name : "?")));
  }
  return value;
}

Result<std::optional<std::string>> Statement::optional_text(int index) {
  // Same NULL rule as optional_int64. The checked text is moved into the optional.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>();
  VI_ASSIGN(v, text(index));
  return std::optional<std::string>(std::move(v));
}

}  // namespace vi::store_detail
