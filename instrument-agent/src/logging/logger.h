// One logging facility: a filter and its outputs. init_logging installs one
// for the process; tests build their own with a clock and a stand-in for
// standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "logging/daily_file.h"
#include "logging/filter.h"
#include "logging/log.h"
#include "platform/env.h"

namespace vi::log {

struct LoggerOptions {
  // Where the daily files go; none are written when empty.
  std::filesystem::path log_folder{};
  Filter filter = Filter::at(Level::Info);
  // Lines also go to standard error (the `stderr` writer).
  bool console = false;
  bool colour = true;
  // The current time; the system clock when empty.
  DailyLogFile::Clock clock{};
  // Standard error; the real one when empty. Also takes the facility's own
  // report of an event that could not be written to the file.
  std::function<void(std::string_view)> stderr_writer{};
};

class Logger {
 public:
  explicit Logger(LoggerOptions options);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

  // Filters, formats once per output and writes. Never fails: a line that
  // cannot be written to the file is lost and reported on standard error.
  void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
  void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }

 private:
  Filter filter_;
  bool console_;
  bool colour_;
  DailyLogFile::Clock clock_;
  std::function<void(std::string_view)> stderr_;
  std::optional<DailyLogFile> file_;
};

// Colours on the console unless NO_COLOR is set to a non-empty, valid text.
bool colours_wanted(const std::optional<platform::NativeString>& no_color);

// The filter for VESTRANA_INSTRUMENT_LOG's value as the platform stores it.
Filter filter_from_env(const std::optional<platform::NativeString>& value);

}  // namespace vi::log
