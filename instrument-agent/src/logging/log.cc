/*
 * Holds the process's one Logger behind an atomic pointer and an optional observer behind a mutex.
 * The free event gives each event first to the observer, unfiltered, and then to the logger, which
 * filters it, appends it to the daily file and copies it to standard error. init_logging installs
 * the logger once from environment variables, and set_observer may be called at any time.
 */
#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "platform/console.h"

namespace vi::log {
namespace {

// Installed once and never destroyed: threads may log until the process ends.
std::atomic<Logger*> g_logger{nullptr};

std::mutex g_observer_mutex;
std::shared_ptr<const Observer> g_observer;  // guarded by g_observer_mutex
// Readable without the lock, so when no observer is set, event and enabled pay only one atomic
// load for it.
std::atomic<bool> g_observing{false};

// A native value that is not valid Unicode gives none, which callers treat like an unset variable.
std::optional<std::string> env_utf8(const std::optional<platform::NativeString>& value) {
  if (!value) return std::nullopt;
  return path_to_utf8(std::filesystem::path(*value));
}

}  // namespace

Logger::Logger(LoggerOptions options)
    : filter_(std::move(options.filter)),
      console_(options.console),
      colour_(options.colour),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); }),
      stderr_(options.stderr_writer ? std::move(options.stderr_writer) : platform::write_stderr) {
  // The daily file gets the logger's clock, so an injected clock drives both the file's date and
  // the line's stamp.
  if (!options.log_folder.empty()) file_.emplace(std::move(options.log_folder), clock_);
}

void Logger::event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!filter_.enabled(level, target)) return;
  SystemTime now = clock_();
  std::string line = format_line(now, level, message, fields, false);
  // With no file, rest starts empty and the loop is skipped, so file_ is dereferenced only when it
  // holds a file.
  std::string_view rest = file_ ? std::string_view(line) : std::string_view();
  while (!rest.empty()) {
    auto written = file_->write(rest);
    // A write of zero bytes counts as a failure; retrying it would loop forever.
    if (!written || *written == 0) {
      std::string why = written ? "nothing was written" : written.error().chain();
      stderr_("logging: could not write an event to the log file: " + why + "\n");
      break;
    }
    // std::min keeps a count larger than what remains from overrunning the view.
    rest.remove_prefix(std::min(*written, rest.size()));
  }
  // Only the console copy is formatted again with colour; the file always gets the plain line. The
  // console still gets the event after a failed file write.
  if (console_) stderr_(colour_ ? format_line(now, level, message, fields, true) : line);
}

bool colours_wanted(const std::optional<platform::NativeString>& no_color) {
  auto text = env_utf8(no_color);
  // NO_COLOR set to any non-empty value turns colour off. Unset, empty, or not valid Unicode keeps
  // it on.
  return !text || text->empty();
}

Filter filter_from_env(const std::optional<platform::NativeString>& value) { return Filter::from_env(env_utf8(value)); }

bool enabled(Level level, std::string_view target) {
  // an observer sees every event, so guarded events must be raised for it too
  if (g_observing.load(std::memory_order_acquire)) return true;
  // Without an observer, an event is enabled only when a logger is installed and its filter passes
  // it.
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (g_observing.load(std::memory_order_acquire)) {
    std::shared_ptr<const Observer> observer;
    {
      std::lock_guard lock(g_observer_mutex);
      // The pointer is copied under the lock and called outside it. A replaced observer then stays
      // alive until this call returns, and the observer may call set_observer without a deadlock.
      observer = g_observer;
    }
    // The flag can be seen as set after the pointer has been cleared, so the pointer is checked
    // again.
    if (observer) (*observer)(level, target, message, fields);
  }
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void init_logging(const std::filesystem::path& log_folder, bool console) {
  // Only a shortcut. Two threads racing past it are settled by the exchange below.
  if (g_logger.load(std::memory_order_acquire) != nullptr) return;
  LoggerOptions options;
  options.log_folder = log_folder;
  options.filter = filter_from_env(platform::env_native("VESTRANA_INSTRUMENT_LOG"));
  options.console = console;
  if (console) options.colour = colours_wanted(platform::env_native("NO_COLOR")) && platform::enable_stderr_colours();
  auto logger = std::make_unique<Logger>(std::move(options));
  Logger* expected = nullptr;
  // The loser's exchange fails and its unique_ptr deletes its logger. The winner's is released and
  // never freed.
  if (g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) logger.release();
}

void set_observer(Observer observer) {
  std::lock_guard lock(g_observer_mutex);
  // An empty Observer stores null, so the flag below turns off and events skip the mutex.
  g_observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
  g_observing.store(g_observer != nullptr, std::memory_order_release);
}

}  // namespace vi::log
