// The logging facade that the rest of the program calls. Events go to the
// outputs set up by init_logging; before that (and in tests) they are dropped.
// Safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vi::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// One structured field of an event: a text value is written quoted with
// escapes, a display value plain.
struct Field {
  std::string name;
  std::string value;
  bool quoted = true;
};

inline Field text(std::string name, std::string value) { return Field{std::move(name), std::move(value), true}; }
inline Field display(std::string name, std::string value) { return Field{std::move(name), std::move(value), false}; }

// Targets of the program's events.
inline constexpr std::string_view kAgent = "instrument_agent::agent";
inline constexpr std::string_view kUpload = "instrument_agent::upload";
inline constexpr std::string_view kServicePlatform = "instrument_agent::service::platform";

// True when an event of this level and target would be written (or an
// observer is set).
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

// Sets up the process's logging once: the filter from VESTRANA_INSTRUMENT_LOG
// ("info" when unset or not a valid directive list), daily files
// "agent-YYYY-MM-DD.log" (UTC) in `log_folder` (created at the first event
// when missing; the newest 30 kept; none when `log_folder` is empty), and
// with `console` the same lines on
// standard error, coloured unless NO_COLOR is set to a non-empty text. Later
// calls in the same process change nothing. Never fails: a log that cannot be
// written costs the event, reported on standard error.
void init_logging(const std::filesystem::path& log_folder, bool console);

// For tests: while set, every event is also handed to `observer`, whatever
// the filter, on the thread that logs it. An empty function removes it.
using Observer = std::function<void(Level, std::string_view target, std::string_view message,
                                    std::initializer_list<Field> fields)>;
void set_observer(Observer observer);

}  // namespace vi::log
