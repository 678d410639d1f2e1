#include "main/command_line.h"

#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "main/command_tree.h"
#include "main/native_text.h"

namespace vi {
namespace {

using Path = std::vector<const CommandDef*>;

struct UsageError {
  std::string message;
  Path path;  // the command whose usage goes with the message
};

ParserExit usage_exit(const UsageError& e) {
  return ParserExit{2, "",
                    "error: " + e.message + "\n\n" + usage_line(e.path) + "\n\nFor more information, try '--help'.\n"};
}

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// --- values ------------------------------------------------------------------

// A whole decimal number with an optional sign ("-" only for a signed `T`),
// or the reason it is none, in the words of the program's messages.
template <class T>
std::expected<T, std::string> parse_integer(std::string_view s) {
  using Magnitude = std::make_unsigned_t<T>;
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (s[0] == '+' || (s[0] == '-' && std::is_signed_v<T>)) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected("invalid digit found in string");
  }
  const Magnitude limit = static_cast<Magnitude>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  Magnitude value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<Magnitude>(c - '0');
    if (value > (limit - digit) / 10) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return static_cast<T>(negative ? 0 - value : value);
}

// `text` as a value of `arg`, or the usage error it makes, reported with the
// usage of `path`.
std::expected<ArgValues::Value, UsageError> value_of(const ArgDef& arg, const std::string& text, const Path& path) {
  if (arg.kind != ValueKind::path && !is_valid_utf8(text)) {
    return std::unexpected(UsageError{std::string(kInvalidUtf8), path});
  }
  auto invalid = [&](const std::string& reason) {
    return std::unexpected(
        UsageError{"invalid value '" + repair_utf8(text) + "' for '" + arg_display(arg) + "': " + reason, path});
  };
  switch (arg.kind) {
    case ValueKind::flag:
    case ValueKind::text:
      return text;
    case ValueKind::path:
      // An empty path would be the current folder to every file operation.
      if (text.empty()) return invalid("a path must not be empty");
      return path_from_arg(text);
    case ValueKind::u64: {
      auto n = parse_integer<std::uint64_t>(text);
      if (!n) return invalid(n.error());
      return *n;
    }
    case ValueKind::u32: {
      // Read as a signed number first, so that -1 is out of range, not malformed.
      auto n = parse_integer<std::int64_t>(text);
      if (!n) return invalid(n.error());
      constexpr auto max = std::numeric_limits<std::uint32_t>::max();
      if (*n < 0 || *n > max) return invalid(std::to_string(*n) + " is not in 0..=" + std::to_string(max));
      return static_cast<std::uint64_t>(*n);
    }
    case ValueKind::i64: {
      auto n = parse_integer<std::int64_t>(text);
      if (!n) return invalid(n.error());
      return *n;
    }
  }
  return text;
}

// The environment value of `name` in the parser's form; none when unset or empty.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  if (name.empty() || !env) return std::nullopt;
  std::optional<platform::NativeString> native = env(name);
  if (!native || native->empty()) return std::nullopt;
  return arg_from_native(*native);
}

// A word meant as an option: a dash and more, unless a digit follows the
// dash, as in a negative number.
bool is_option_word(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

// --- the parse -----------------------------------------------------------------

// Reads the words by the command tree, then reports the first fault in a fixed
// order of kinds: an incomplete last option, version, help, a word that no
// command takes, the help subcommand, an option without its value, repeated
// arguments and bad values, values after "--", a missing subcommand, the
// environment fallbacks, the conflict and the required arguments.
class Parser {
 public:
  Parser(std::span<const std::string> args, const EnvLookup& env) : args_(args), env_(env) {
    auto escape = std::find(args.begin(), args.end(), "--");
    words_ = args.first(static_cast<std::size_t>(escape - args.begin()));
    if (escape != args.end()) after_escape_ = std::span(escape + 1, args.end());
  }

  std::expected<Cli, ParserExit> run() {
    levels_.push_back({&command_tree(), 0});
    read_words();
    // The words ended where a value was due: the command line is cut short,
    // and neither help nor the version is given for it.
    if (!cut_short_) {
      if (version_) {
        const std::string line = std::string(kProgramName) + " " + std::string(command_tree().version) + "\n";
        return std::unexpected(ParserExit{0, line, ""});
      }
      if (help_level_) return std::unexpected(ParserExit{0, help_text(path_to(*help_level_)), ""});
    }
    if (auto e = unexpected_word()) return std::unexpected(usage_exit(*e));
    if (levels_.back().def == nullptr) return std::unexpected(help_subcommand());
    if (without_value_) {
      return std::unexpected(usage_exit({"a value is required for '" + arg_display(*without_value_) +
                                             "' but none was supplied",
                                         path_to(first_level_taking(without_value_))}));
    }
    if (auto e = check_given()) return std::unexpected(usage_exit(*e));
    if (auto e = escaped_values()) return std::unexpected(usage_exit(*e));
    const Level& last = levels_.back();
    if (last.def->needs_subcommand) {
      const Path path = path_to(levels_.size() - 1);
      if (last.end == args_.size()) return std::unexpected(ParserExit{2, "", help_text(path)});
      return std::unexpected(
          usage_exit({"'" + command_display(path) + "' requires a subcommand but one was not provided", path}));
    }
    if (auto e = fallbacks()) return std::unexpected(usage_exit(*e));
    if (auto e = conflict()) return std::unexpected(usage_exit(*e));
    if (auto e = required()) return std::unexpected(usage_exit(*e));
    return build();
  }

 private:
  // A command of the chain that the words name, from the top level down.
  struct Level {
    const CommandDef* def;  // none for the help subcommand
    std::size_t end;        // the count of words up to and including its name
  };

  // An argument given on the command line: a flag has no value.
  struct Given {
    const ArgDef* arg;
    std::size_t level;
    std::string value;
  };

  // A word that no command takes.
  struct Extra {
    std::size_t word;
    std::size_t level;
  };

  void read_words() {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      const std::size_t level = levels_.size() - 1;
      const CommandDef* def = levels_.back().def;
      if (is_option_word(word)) {
        if (!read_option(i, level)) extras_.push_back({i, level});
      } else if (def == nullptr) {
        topics_.push_back(word);
      } else if (const CommandDef* sub = subcommand(*def, word)) {
        levels_.push_back({sub, i + 1});
      } else if (word == kHelpCommand && !def->subcommands.empty()) {
        levels_.push_back({nullptr, i + 1});
      } else if (const ArgDef* arg = open_positional(*def)) {
        given_.push_back({arg, level, word});
      } else {
        extras_.push_back({i, level});
      }
    }
  }

  // Takes the option word at `i` (and the next word, when that is its value)
  // for the command at `level`; false when the command has no such option.
  bool read_option(std::size_t& i, std::size_t level) {
    const std::string_view word = words_[i];
    const CommandDef* def = levels_[level].def;
    const bool has_version = def != nullptr && !def->version.empty();
    if (!word.starts_with("--")) {
      if (word == "-h") return ask_help(level);
      if (word == "-V" && has_version) return ask_version();
      return false;
    }
    const std::size_t eq = word.find('=');
    const std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    const bool inline_value = eq != std::string_view::npos;
    if (!inline_value && name == "help") return ask_help(level);
    if (!inline_value && name == "version" && has_version) return ask_version();
    const ArgDef* arg = def == nullptr ? nullptr : find_option(*def, name);
    if (arg == nullptr) return false;
    if (arg->kind == ValueKind::flag) {
      if (inline_value) return false;  // a flag takes no value, not even an empty one
      given_.push_back({arg, level, {}});
      return true;
    }
    if (inline_value) {
      given_.push_back({arg, level, std::string(word.substr(eq + 1))});
      return true;
    }
    if (i + 1 == words_.size()) {  // the last word, and no value after it
      cut_short_ = true;
      without_value_ = arg;
      return true;
    }
    const std::string& value = words_[++i];
    // Meant as the next option, not as this one's value.
    if (is_option_word(value) && without_value_ == nullptr) without_value_ = arg;
    given_.push_back({arg, level, value});
    return true;
  }

  bool ask_version() {
    version_ = true;
    return true;
  }

  bool ask_help(std::size_t level) {
    // Help on the help subcommand is the help of the command that has it.
    if (levels_[level].def == nullptr) --level;
    help_level_ = std::min(help_level_.value_or(level), level);
    return true;
  }

  static const CommandDef* subcommand(const CommandDef& def, std::string_view name) {
    for (const CommandDef& sub : def.subcommands) {
      if (sub.name == name) return &sub;
    }
    return nullptr;
  }

  // The option of `def` with the long name `name`, the global one included.
  static const ArgDef* find_option(const CommandDef& def, std::string_view name) {
    for (const ArgDef& arg : def.args) {
      if (!arg.positional() && arg.long_name == name) return &arg;
    }
    return name == data_dir_arg().long_name ? &data_dir_arg() : nullptr;
  }

  // The positional of `def` that takes the next value: the first without a
  // value yet, or one that takes many.
  const ArgDef* open_positional(const CommandDef& def) const {
    for (const ArgDef& arg : def.args) {
      if (!arg.positional()) continue;
      if (arg.repeatable || std::none_of(given_.begin(), given_.end(), [&](const Given& g) { return g.arg == &arg; })) {
        return &arg;
      }
    }
    return nullptr;
  }

  // The commands from the top down to the one at `level`, the help
  // subcommand left out.
  Path path_to(std::size_t level) const {
    Path p;
    for (std::size_t i = 0; i <= level && i < levels_.size(); ++i) {
      if (levels_[i].def != nullptr) p.push_back(levels_[i].def);
    }
    return p;
  }

  // The arguments of the command at `level`, the global one last.
  std::vector<const ArgDef*> args_of(std::size_t level) const {
    std::vector<const ArgDef*> out;
    if (levels_[level].def == nullptr) return out;
    for (const ArgDef& a : levels_[level].def->args) out.push_back(&a);
    out.push_back(&data_dir_arg());
    return out;
  }

  // The first command of the chain that takes `arg`: the top level for the
  // global option.
  std::size_t first_level_taking(const ArgDef* arg) const {
    for (std::size_t level = 0; level < levels_.size(); ++level) {
      const std::vector<const ArgDef*> args = args_of(level);
      if (std::find(args.begin(), args.end(), arg) != args.end()) return level;
    }
    return levels_.size() - 1;
  }

  // The first word, in command-line order, that no command took; then a
  // value after "--" where no positional can take it.
  std::optional<UsageError> unexpected_word() const {
    if (!extras_.empty()) {
      const Extra& extra = extras_.front();
      const std::string& word = words_[extra.word];
      const CommandDef* def = levels_[extra.level].def;
      // Where a subcommand is still awaited, a word that is no option was
      // meant as its name.
      const bool awaits_subcommand =
          def != nullptr && !def->subcommands.empty() && extra.level + 1 == levels_.size();
      const bool as_name = awaits_subcommand && (word == "-" || !word.starts_with('-'));
      return UsageError{as_name ? "unrecognized subcommand '" + repair_utf8(word) + "'"
                                : "unexpected argument '" + repair_utf8(word) + "' found",
                        path_to(extra.level)};
    }
    const CommandDef* last = levels_.back().def;
    if (after_escape_.empty() || (last != nullptr && last->subcommands.empty())) return std::nullopt;
    return UsageError{"unexpected argument '" + repair_utf8(after_escape_.front()) + "' found",
                      path_to(levels_.size() - 1)};
  }

  ParserExit help_subcommand() const {
    Path path = path_to(levels_.size() - 1);
    for (const std::string& topic : topics_) {
      const CommandDef* sub = subcommand(*path.back(), topic);
      if (sub == nullptr) return usage_exit({"unrecognized subcommand '" + repair_utf8(topic) + "'", path});
      path.push_back(sub);
    }
    return ParserExit{0, help_text(path), ""};
  }

  // Arguments given more often than they may be, and values that are not of
  // their argument's kind, command by command from the top.
  std::optional<UsageError> check_given() {
    std::size_t data_dirs = 0;  // one argument, however many commands it is given to
    for (std::size_t level = 0; level < levels_.size(); ++level) {
      for (const ArgDef* arg : args_of(level)) {
        std::vector<const std::string*> texts;
        for (const Given& g : given_) {
          if (g.arg == arg && g.level == level) texts.push_back(&g.value);
        }
        if (texts.empty()) continue;
        std::size_t count = texts.size();
        if (arg == &data_dir_arg()) count += std::exchange(data_dirs, data_dirs + count);
        if (count > 1 && !arg->repeatable) {
          return UsageError{"the argument '" + arg_display(*arg) + "' cannot be used multiple times", path_to(level)};
        }
        std::vector<ArgValues::Value>& values = values_[arg];
        if (arg->kind == ValueKind::flag) continue;
        for (const std::string* text : texts) {
          auto value = value_of(*arg, *text, path_to(level));
          if (!value) return value.error();
          values.push_back(std::move(*value));
        }
      }
    }
    return std::nullopt;
  }

  // The values after "--", to the positionals of the command in their order:
  // one to each that has no value yet, the rest to one that takes many.
  std::optional<UsageError> escaped_values() {
    const std::size_t level = levels_.size() - 1;
    std::span<const std::string> rest = after_escape_;
    for (const ArgDef& arg : levels_[level].def->args) {
      if (rest.empty()) break;
      if (!arg.positional() || (!arg.repeatable && values_.contains(&arg))) continue;
      const std::size_t taken = arg.repeatable ? rest.size() : 1;
      for (const std::string& text : rest.first(taken)) {
        auto value = value_of(arg, text, path_to(level));
        if (!value) return value.error();
        values_[&arg].push_back(std::move(*value));
      }
      rest = rest.subspan(taken);
    }
    if (rest.empty()) return std::nullopt;
    return UsageError{"unexpected argument '" + repair_utf8(rest.front()) + "' found", path_to(level)};
  }

  // Environment values and defaults of the arguments left out.
  std::optional<UsageError> fallbacks() {
    for (std::size_t level = 0; level < levels_.size(); ++level) {
      for (const ArgDef* arg : args_of(level)) {
        if (values_.contains(arg)) continue;
        std::optional<std::string> text = env_value(env_, arg->env);
        if (!text && !arg->default_value.empty()) text = std::string(arg->default_value);
        if (!text) continue;
        auto value = value_of(*arg, *text, path_to(level));
        if (!value) return value.error();
        values_[arg] = {std::move(*value)};
      }
    }
    return std::nullopt;
  }

  // Two arguments given that may not go together, named in the order given.
  std::optional<UsageError> conflict() const {
    const std::size_t level = levels_.size() - 1;
    const CommandDef& def = *levels_[level].def;
    auto first_given = [&](const ArgDef& arg) {
      return std::find_if(given_.begin(), given_.end(), [&](const Given& g) { return g.arg == &arg; });
    };
    for (const ArgDef& arg : def.args) {
      if (arg.conflicts_with.empty() || !values_.contains(&arg)) continue;
      auto other = std::find_if(def.args.begin(), def.args.end(),
                                [&](const ArgDef& a) { return a.id == arg.conflicts_with; });
      if (other == def.args.end() || !values_.contains(&*other)) continue;
      const bool arg_first = first_given(arg) <= first_given(*other);
      const ArgDef& first = arg_first ? arg : *other;
      const ArgDef& second = arg_first ? *other : arg;
      return UsageError{"the argument '" + arg_display(first) + "' cannot be used with '" + arg_display(second) + "'",
                        path_to(level)};
    }
    return std::nullopt;
  }

  std::optional<UsageError> required() const {
    const std::size_t level = levels_.size() - 1;
    std::string missing;
    for (const ArgDef& arg : levels_[level].def->args) {
      if (arg.required && !values_.contains(&arg)) missing += "\n  " + arg_display(arg);
    }
    if (missing.empty()) return std::nullopt;
    return UsageError{"the following required arguments were not provided:" + missing, path_to(level)};
  }

  Cli build() const {
    const CommandDef& def = *levels_.back().def;
    ArgValues values;
    for (const ArgDef& arg : def.args) {
      if (auto it = values_.find(&arg); it != values_.end()) values.set(arg.id, it->second);
    }
    Cli cli{std::nullopt, def.make(values)};
    if (auto it = values_.find(&data_dir_arg()); it != values_.end()) {
      cli.data_dir = std::get<std::filesystem::path>(it->second.front());
    }
    return cli;
  }

  const std::span<const std::string> args_;
  const EnvLookup& env_;
  std::span<const std::string> words_;  // before the first "--"
  std::span<const std::string> after_escape_;

  std::vector<Level> levels_;
  std::vector<Given> given_;  // in command-line order
  std::vector<Extra> extras_;  // in command-line order
  std::vector<std::string> topics_;  // the words after the help subcommand
  std::optional<std::size_t> help_level_;
  bool version_ = false;
  const ArgDef* without_value_ = nullptr;  // the first option left without its value
  bool cut_short_ = false;

  std::map<const ArgDef*, std::vector<ArgValues::Value>> values_;  // after the checks
};

}  // namespace

std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  return Parser(args, env).run();
}

}  // namespace vi
