// A scratch world for tests of the upload engine: a temporary folder with
// files to upload, a queue store in it, the fake instrument API server and an
// ApiClient pointed at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "logging/log.h"
#include "store/queue_store.h"
#include "testing/fake_server.h"
#include "upload/outcome.h"

namespace vi::testing {

// `n` bytes of a repeatable pseudo-random pattern.
std::string pattern_bytes(std::size_t n, std::uint32_t seed = 1);

struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
  // The value of a field, or "" when the event has none of that name.
  std::string field(std::string_view name) const;
};

// Records every event logged while it exists (one at a time per process).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEvent> events() const;
  // The events whose message starts with `prefix`.
  std::vector<LoggedEvent> starting(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

// The outcome's variant and message, for test diagnostics.
std::string describe(const UploadOutcome& outcome);

class UploadEnv {
 public:
  UploadEnv();
  ~UploadEnv();
  UploadEnv(const UploadEnv&) = delete;
  UploadEnv& operator=(const UploadEnv&) = delete;

  // Writes `bytes` to watch/`rel` (creating folders).
  std::filesystem::path write_file(const std::string& rel, const std::string& bytes);
  // Writes the file and queues it as the scan would (size, modification
  // time, stamp and SHA-256 of what is on disk); returns the new row.
  QueueItem queue_file(const std::string& rel, const std::string& bytes);
  // Queues a row for a file whose hash is not computed (for files too large
  // to hash in a test); the row's SHA-256 is `sha256`.
  QueueItem queue_unhashed(const std::string& rel, const std::string& sha256);
  QueueItem row(std::int64_t id);
  // Runs SQL on the queue database through a connection of its own (to
  // break statements of the store with triggers, for example).
  void sql(const std::string& statement);
  // The first column of the first row of a query, as text ("" for none or NULL).
  std::string sql_text(const std::string& query);
  // An error of the queue database as the store words it: the file, then the cause.
  std::string store_error(std::string_view cause) const;
  // Sets the file's modification time to that of `ns` since 1970.
  void set_mtime(const std::filesystem::path& path, std::int64_t ns);

  std::filesystem::path root;
  std::filesystem::path watch;
  FakeServer server;
  ApiClient api;
  std::shared_ptr<QueueStore> store;
};

}  // namespace vi::testing
