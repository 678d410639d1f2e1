#include "logging/daily_file.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"

namespace vi::log {

DailyLogFile::DailyLogFile(std::filesystem::path folder, Clock clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

Result<std::size_t> DailyLogFile::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::string today = format_date(clock_());
  if (!file_ || today != date_) {
    // As private as the data folder would make it (settings/data_dir.h): the
    // logs name every file that was sent.
    ignore_error(platform::create_directories(folder_, platform::NewFolder::PrivateInside),
                 "the open below fails without the folder, and says so");
    const std::filesystem::path path = folder_ / ("agent-" + today + ".log");
    auto opened = platform::AppendFile::open(path);
    // The facility reports the failure on standard error: say which file.
    if (!opened) return fail(opened.error().context(path_to_text(path)));
    file_ = std::move(*opened);
    date_ = std::move(today);
    prune_logs(folder_, kKeptLogFiles);
  }
  return file_->write(bytes);
}

void prune_logs(const std::filesystem::path& folder, std::size_t keep) {
  std::vector<std::pair<std::string, std::filesystem::path>> logs;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // a listing cut short could make a recent file look old
    std::filesystem::path path = it->path();
    auto name = path_to_utf8(path.filename());
    if (!name || !name->starts_with("agent-") || !name->ends_with(".log")) continue;
    logs.emplace_back(std::move(*name), std::move(path));
  }
  if (ec || logs.size() <= keep) return;
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i + keep < logs.size(); ++i) {
    ignore_error(platform::remove_file(logs[i].second), "best effort: the next day's pruning tries again");
  }
}

}  // namespace vi::log
