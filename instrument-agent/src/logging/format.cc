/*
 * Builds one log line as a string: the UTC stamp and a five-wide level label, then the escaped
 * message and the fields. With colour, each piece gets its own escape sequence followed by a
 * reset, so no style runs into the next piece.
 */
#include "logging/format.h"

#include "base/text.h"

namespace vi::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Four-letter names get a leading space, so every label is five characters and messages start in
// one column.
std::string_view label(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Appends text that is written without quotes: as it is, except control
// characters (a line break, an escape sequence) and invalid UTF-8.
void append_plain(std::string& out, std::string_view text) { append_escaped_controls(out, text, true); }

}  // namespace

std::string format_line(SystemTime time, Level level, std::string_view message, std::span<const Field> fields,
                        bool colour) {
  std::string out;
  // An estimate: the stamp is 27 characters and the label with its spaces adds 7. Fields beyond
  // that grow the string.
  out.reserve(64 + message.size());
  std::string stamp = format_rfc3339(time, 6);
  if (colour) {
    out += kDim;
    out += stamp;
    out += kReset;
    out += ' ';
    out += level_colour(level);
    out += label(level);
    out += kReset;
  } else {
    out += stamp;
    out += ' ';
    out += label(level);
  }
  out += ' ';
  append_plain(out, message);
  for (const Field& f : fields) {
    // Skipped before the separating space is added, so a left-out field leaves no double space.
    if (std::string_view(f.name).starts_with("log.")) continue;
    out += ' ';
    if (colour) {
      out += kItalic;
      append_plain(out, f.name);
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      append_plain(out, f.name);
      out += '=';
    }
    if (f.quoted) {
      out += quoted_form(f.value);
    } else {
      append_plain(out, f.value);
    }
  }
  out += '\n';
  return out;
}

}  // namespace vi::log
