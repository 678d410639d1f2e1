/*
 * Builds the text that registers the service with each manager and reads it back: Windows command
 * lines are quoted and split by the backslash-and-quote rules, the data folder gets two icacls
 * argument lists, and systemd gets unit text. The escaping in systemd_exec_word and
 * systemd_exec_program is undone by systemd_exec_words. data_dir_arg then finds the "--data-dir"
 * value in either word list.
 */
#include "platform/service_text.h"

#include <fmt/format.h>

#include <charconv>

#include "base/arg_quote.h"
#include "base/text.h"

namespace vi::platform {
namespace {

// A line break would end a setting and start another one.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Specifiers ("%n") are expanded in most unit settings; "%%" is a "%".
std::string escape_specifiers(std::string_view text) {
  std::string out;
  // one_line runs first, so a line break becomes a space before the percent signs are doubled:
  // "50%\nload" gives "50%% load".
  for (char c : one_line(text)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A duration as systemd reads it: whole seconds, else milliseconds.
std::string systemd_duration(std::chrono::milliseconds d) {
  // Whole seconds drop the unit: 2000 ms gives "2", 1500 ms gives "1500ms", and 0 gives "0".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return std::to_string(d.count()) + "ms";
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_windows_arg(std::string(program));
  for (const std::string& a : args) {
    line += ' ';
    line += quote_windows_arg(a);
  }
  return line;
}

std::array<std::vector<std::string>, 2> data_dir_acl_args(std::string_view dir, std::string_view account) {
  // Trailing backslashes are trimmed so that "C:\data\" yields "C:\data\*" rather than a doubled
  // separator.
  std::string_view trimmed = dir;
  while (trimmed.ends_with('\\')) trimmed.remove_suffix(1);
  // The first run works on the folder itself: it removes inherited rules and gives full control to
  // the system and the Administrators and modify rights to the account, each inherited by files
  // and folders below. The second run makes everything below the folder inherit again,
  // recursively, and goes on past errors.
  return {{
      {std::string(dir), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F",
       "/grant:r", std::string(account) + ":(OI)(CI)M", "/Q"},
      {std::string(trimmed) + "\\*", "/reset", "/T", "/C", "/Q"},
  }};
}

std::string systemd_exec_word(std::string_view word) {
  // Quotes are needed for whitespace, control characters, quotes and backslashes, and for an empty
  // word. "%" and "$" are doubled even in an unquoted word, because systemd expands specifiers and
  // variables in both.
  bool quote = word.empty() || word == ";";  // a bare ";" separates two commands
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\') quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (unsigned char c : word) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < ' ' || c == 0x7F) {
          // Other control bytes become "\x" and two hex digits, which systemd_exec_words turns
          // back into one byte.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (quote) out += '"';
  return out;
}

std::string systemd_exec_program(std::string_view program) {
  // Only spaces force quotes here, and backslashes are not escaped; the characters this cannot
  // write are the ones systemd_can_start_program refuses.
  bool quote = program.empty();
  for (unsigned char c : program) {
    if (c == ' ') quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (char c : program) {
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

bool systemd_can_start_program(std::string_view program) {
  for (unsigned char c : program) {
    if (c < ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

std::string systemd_unit_text(const ServiceDefinition& d) {
  std::string exec = systemd_exec_program(path_to_text(d.program));
  for (const std::string& a : d.args) exec += ' ' + systemd_exec_word(a);
  std::string text;
  text += "# " + one_line(d.description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + escape_specifiers(d.display_name) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + exec + "\n";
  text += "User=" + escape_specifiers(d.account) + "\n";
  if (!d.restart_delays.empty()) {
    text += "Restart=on-failure\n";
    // Only the first of restart_delays is written; the later delays and failure_reset do not
    // appear in the unit.
    text += "RestartSec=" + systemd_duration(d.restart_delays.front()) + "\n";
  }
  text += "TimeoutStopSec=" + std::to_string(d.stop_timeout.count()) + "\n";
  text += "AmbientCapabilities=CAP_LEASE\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::vector<std::string> windows_command_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Example: the text c\\\"d has three backslashes before a quote, so it yields one backslash and
  // a literal quote, giving c\"d, and "a b" stays one word.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++n;
        if (i < line.size() && line[i] == '"') {
          word.append(n / 2, '\\');
          // An odd count makes the quote a character; an even one leaves
          // it to open or close the quoted part.
          if (n % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          // Backslashes that do not come before a quote are kept as they are.
          word.append(n, '\\');
        }
      } else if (line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        word += line[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::vector<std::string>> systemd_exec_words(std::string_view unit_text) {
  constexpr std::string_view kKey = "ExecStart=";
  std::size_t at = 0;
  for (;;) {
    // Only a line that starts with "ExecStart=" counts, and the first such line wins; with none,
    // the result is nullopt.
    if (unit_text.substr(at).starts_with(kKey)) break;
    at = unit_text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string_view line = unit_text.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < line.size() && (quoted || line[i] != ' '); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        if (e == 'n') {
          word += '\n';
        } else if (e == 't') {
          word += '\t';
        } else if (e == 'r') {
          word += '\r';
        } else if (unsigned value = 0; e == 'x' && i + 2 < line.size() &&
                                         std::from_chars(line.data() + i + 1, line.data() + i + 3, value, 16).ptr ==
                                             line.data() + i + 3) {
          word += static_cast<char>(value);
          i += 2;
        } else {
          word += e;
        }
      } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        word += c;
        ++i;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::string> data_dir_arg(const std::vector<std::string>& args) {
  // Returns the word after the first "--data-dir". A "--data-dir" that is the last word gives
  // none.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--data-dir") return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace vi::platform
