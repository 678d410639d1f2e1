/*
 * Builds the scratch world for upload tests. It makes a random root folder under the system's
 * temporary folder with a watch folder inside, opens a queue store there, and points an ApiClient
 * at the fake server. Its helpers write files, queue rows the way a scan would, and read or change
 * the queue database through separate SQLite connections. LogCapture installs a log observer that
 * appends every event under a mutex until the capture is destroyed. Most set-up failures throw, so
 * a test cannot go on in a world that was never built.
 */
#include "testing/upload_env.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <stdexcept>

#include "base/text.h"
#include "platform/file.h"
#include "settings/data_dir.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "upload/hash.h"

namespace vi::testing {

namespace fs = std::filesystem;

// The same seed always gives the same bytes. Each byte is the low eight bits of one mt19937 draw.
std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string LoggedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    // When several fields share the name, the first one wins.
    if (f.name == name) return f.value;
  }
  return {};
}

LogCapture::LogCapture() {
  // The observer runs on whatever thread logs, so each append takes the mutex. The fields are
  // copied because the initializer list ends with the call.
  log::set_observer([this](log::Level level, std::string_view target, std::string_view message,
                           std::initializer_list<log::Field> fields) {
    std::lock_guard lock(mutex_);
    events_.push_back(LoggedEvent{level, std::string(target), std::string(message), std::vector<log::Field>(fields)});
  });
}

// An empty observer replaces this one, so later log calls no longer reach this object.
LogCapture::~LogCapture() { log::set_observer({}); }

std::vector<LoggedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it while other threads keep logging.
  return events_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<LoggedEvent> LogCapture::starting(std::string_view prefix) const {
  std::vector<LoggedEvent> out;
  // Filters the copy from events(), so the lock is not held during the scan.
  for (auto& e : events()) {
    if (e.message.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

std::string describe(const UploadOutcome& outcome) {
  // Each alternative becomes its name and message. RetryLater adds the delay's count followed by
  // "s" when a delay is given, such as "RetryLater: busy after 30s". Any alternative not named
  // above is worded as TokenRejected.
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Stored>) {
          return "Stored";
        } else if constexpr (std::is_same_v<T, outcome::Changed>) {
          return "Changed: " + o.msg;
        } else if constexpr (std::is_same_v<T, outcome::Vanished>) {
          return "Vanished: " + o.msg;
        } else if constexpr (std::is_same_v<T, outcome::Rejected>) {
          return "Rejected: " + o.msg;
        } else if constexpr (std::is_same_v<T, outcome::RetryLater>) {
          return "RetryLater: " + o.msg + (o.after ? " after " + std::to_string(o.after->count()) + "s" : "");
        } else if constexpr (std::is_same_v<T, outcome::OnHold>) {
          return "OnHold(" + std::string(status_text(o.reason)) + "): " + o.msg;
        } else {
          return "TokenRejected: " + o.msg;
        }
      },
      outcome);
}

namespace {

fs::path fresh_root() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("vi-upload-" + std::to_string(rd()) + std::to_string(rd()));
  // create_directories throws if the folder cannot be made, which ends UploadEnv's constructor.
  fs::create_directories(p);
  return p;
}

std::shared_ptr<platform::HttpClient> http_client() {
  auto client = build_http_client(std::chrono::seconds(5));
  // Throws rather than leaving api without a client.
  if (!client) throw std::runtime_error("http client: " + client.error().chain());
  return *client;
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain());
  return std::move(*r);
}

}  // namespace

// Members are built in declaration order: root, watch, server, then api, which reads server's base
// URL. For that reason server must stay declared before api.
UploadEnv::UploadEnv()
    : root(fresh_root()),
      watch(root / "watch"),
      api(http_client(), server.base_url(), "test-token",
          ApiTimeouts{std::chrono::seconds(20), std::chrono::milliseconds(1000), std::chrono::seconds(20)}) {
  fs::create_directories(watch);
  // The queue database lies at queue_path(root), which is under root and not under watch.
  store = must(open_queue_store(queue_path(root)), "open queue");
}

UploadEnv::~UploadEnv() {
  // The store is released before the tree is removed, because its database files lie inside root.
  store.reset();
  remove_tree(root);
}

std::string UploadEnv::store_error(std::string_view cause) const {
  // For example, the cause "disk I/O error" gives the database path, then ": ", then that cause.
  return path_to_text(queue_path(root)) + ": " + std::string(cause);
}

fs::path UploadEnv::write_file(const std::string& rel, const std::string& bytes) {
  // rel is read as path text, so "a/b.bin" creates the folder a first.
  fs::path p = watch / path_from_text(rel);
  fs::create_directories(p.parent_path());
  write_bytes(p, bytes);
  return p;
}

QueueItem UploadEnv::queue_file(const std::string& rel, const std::string& bytes) {
  fs::path p = write_file(rel, bytes);
  // The hash is taken of the bytes that were just written, so it matches the file on disk.
  return queue_unhashed(rel, sha256_hex(bytes));
}

QueueItem UploadEnv::queue_unhashed(const std::string& rel, const std::string& sha256) {
  fs::path p = watch / path_from_text(rel);
  // Size, modification time and stamp come from the file on disk. A failed lookup throws, and so
  // does a missing file.
  auto info = must(platform::file_info(p), "file info");
  if (!info) throw std::runtime_error("no file " + rel);
  const std::string watch_text = path_to_text(watch);
  const std::string abs = path_to_text(p);
  // rel is used both as the relative path and as the remote path.
  NewItem item{watch_text, rel, rel, abs, sha256, info->size, info->mtime_ns};
  std::int64_t id = must(store->insert_item(item, ItemState::Queued, std::nullopt, info->stamp()), "insert");
  // The row is read back by id, so the caller sees it exactly as the store saved it.
  return row(id);
}

QueueItem UploadEnv::row(std::int64_t id) {
  auto item = must(store->get_item(id), "get item");
  if (!item) throw std::runtime_error("no row " + std::to_string(id));
  return *item;
}

void UploadEnv::sql(const std::string& statement) {
  sqlite3* db = nullptr;
  const std::string path = path_to_text(queue_path(root));
  // Unlike run_sql, every failure here throws, so a set-up statement that fails stops the test.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
  // The message is copied out before sqlite3_free releases err.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql: " + message);
}

std::string UploadEnv::sql_text(const std::string& query) {
  sqlite3* db = nullptr;
  const std::string path = path_to_text(queue_path(root));
  std::string out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr);
  // Only one step runs, so only the first row's first column is ever read.
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
  } else if (rc != SQLITE_DONE) {
    ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void UploadEnv::set_mtime(const fs::path& path, std::int64_t ns) {
  using namespace std::chrono;
  // ns is nanoseconds since 1970 on the system clock; for example, 1000000000 is one second after.
  // It is converted to file_clock for last_write_time, which throws on failure.
  const sys_time<nanoseconds> t{nanoseconds(ns)};
  fs::last_write_time(path, file_clock::from_sys(time_point_cast<file_clock::duration>(t)));
}

}  // namespace vi::testing
