// The log files of a log folder: one "agent-YYYY-MM-DD.log" per UTC day,
// appended to and never rewritten, the newest 30 kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "platform/append_file.h"

namespace vi::log {

// How many daily files a log folder keeps.
inline constexpr std::size_t kKeptLogFiles = 30;

// The writer of one process's daily files. Thread-safe: one mutex covers the
// date check, a reopen with its pruning, and the write.
class DailyLogFile {
 public:
  using Clock = std::function<SystemTime()>;

  // Nothing is opened or created until the first write. `clock` gives the
  // current time (the system clock when empty).
  explicit DailyLogFile(std::filesystem::path folder, Clock clock = {});

  // Writes `bytes` with one write call to the file of today's UTC date: on the
  // first call and whenever the date differs from the open file's, the folder
  // is created when missing, today's file opened for appending (the old one
  // closed) and the folder pruned. Both are made for their owner alone
  // (platform::NewFolder::PrivateInside, platform::AppendFile). Returns the number of bytes written (maybe
  // fewer than given), or the error of opening ("{path}: {cause}") or of
  // writing; after a failed open the previous file stays in use and the next
  // call tries again. A folder or FIFO in the file's place fails the open at
  // once (platform::AppendFile).
  Result<std::size_t> write(std::string_view bytes);

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
  Clock clock_;
  std::optional<platform::AppendFile> file_;
  std::string date_;
};

// Removes the oldest "agent-*.log" files of `folder` (by name, which is by
// date) until `keep` remain. Other files stay; failures are ignored.
void prune_logs(const std::filesystem::path& folder, std::size_t keep);

}  // namespace vi::log
