#include "main/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include "base/text.h"
#include "base/version.h"
#include "main/command_tree.h"
#include "main/native_text.h"

namespace vi {
namespace {

using Path = std::vector<const CommandDef*>;

// One command of the parsed chain: the CLI11 application and its table entry
// (none for a help subcommand).
struct Level {
  CLI::App* app = nullptr;
  const CommandDef* def = nullptr;
};

struct UsageError {
  std::string message;
  Path path;  // the command whose usage goes with the message
};

ParserExit usage_exit(const UsageError& e) {
  return ParserExit{2, "",
                    "error: " + e.message + "\n\n" + usage_line(e.path) + "\n\nFor more information, try '--help'.\n"};
}

const CommandDef* find_subcommand(const CommandDef& def, std::string_view name) {
  for (const CommandDef& sub : def.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

CLI::Option* find_option(CLI::App& app, const ArgDef& arg) {
  return app.get_option_no_throw(arg.positional() ? std::string(arg.id) : "--" + std::string(arg.long_name));
}

// Whether `name` is the long name of a flag somewhere in the tree, the
// parser's own --help and --version included.
bool is_flag_name(const CommandDef& def, std::string_view name) {
  for (const ArgDef& arg : def.args) {
    if (!arg.positional() && arg.kind == ValueKind::flag && arg.long_name == name) return true;
  }
  return std::any_of(def.subcommands.begin(), def.subcommands.end(),
                     [&](const CommandDef& sub) { return is_flag_name(sub, name); });
}

// A flag written with a value: "--json=true", "--poll=", "-h=x", "-hx". CLI11
// would take each for the flag itself, or for help or the version, where a
// flag takes no value.
bool is_flag_with_value(std::string_view token) {
  if (token.starts_with("--")) {
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 2) return false;
    const std::string_view name = token.substr(2, eq - 2);
    return name == "help" || name == "version" || is_flag_name(command_tree(), name);
  }
  return token.size() > 2 && token[0] == '-' && (token[1] == 'h' || token[1] == 'V');
}

// The words before the first "--", as CLI11 is given them, and the values
// after it. A flag written with a value becomes a name that no argument has
// (a NUL never comes from a real command line), so that CLI11 keeps it as an
// extra of the command where it stands; `originals` gives back its text.
// "--name=" becomes "--name" and an empty value: CLI11 reads the former as an
// option without its value, where an empty value was given.
struct Words {
  std::vector<std::string> tokens;
  std::map<std::string, std::string> originals;
  bool escaped = false;  // a "--" was given
  std::vector<std::string> after_escape;
};

Words split_words(std::span<const std::string> args) {
  Words out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.escaped = true;
      out.after_escape.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (is_flag_with_value(a)) {
      std::string stand_in = std::string("--") + '\0' + std::to_string(i);
      out.originals.emplace(stand_in, a);
      out.tokens.push_back(std::move(stand_in));
      continue;
    }
    if (a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      out.tokens.push_back(a.substr(0, a.size() - 1));
      out.tokens.emplace_back();
      continue;
    }
    out.tokens.push_back(a);
  }
  return out;
}

// --- values ------------------------------------------------------------------

// Whole decimal numbers as the program's messages describe their faults.
std::expected<std::int64_t, std::string> parse_integer(std::string_view s, bool allow_negative,
                                                      std::uint64_t* unsigned_out) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (s[0] == '+' || (s[0] == '-' && allow_negative)) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected("invalid digit found in string");
  }
  const std::uint64_t limit = unsigned_out != nullptr ? std::numeric_limits<std::uint64_t>::max()
                              : negative              ? std::uint64_t(1) << 63
                                                      : (std::uint64_t(1) << 63) - 1;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  if (unsigned_out != nullptr) {
    *unsigned_out = value;
    return 0;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Empty when `value` is a valid value of `kind`, else the reason.
std::optional<std::string> value_fault(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::u64: {
      std::uint64_t v = 0;
      if (auto r = parse_integer(value, false, &v); !r) return r.error();
      return std::nullopt;
    }
    case ValueKind::u32: {
      auto r = parse_integer(value, true, nullptr);
      if (!r) return r.error();
      if (*r < 0 || *r > std::numeric_limits<std::uint32_t>::max()) {
        return std::to_string(*r) + " is not in 0..=" + std::to_string(std::numeric_limits<std::uint32_t>::max());
      }
      return std::nullopt;
    }
    case ValueKind::i64: {
      if (auto r = parse_integer(value, true, nullptr); !r) return r.error();
      return std::nullopt;
    }
    case ValueKind::path:
      // An empty path would be the current folder to every file operation.
      if (value.empty()) return "a path must not be empty";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The values of one command after every check: raw texts by argument id,
// from the command line, the environment or the default.
struct Values {
  std::map<std::string_view, std::vector<std::string>> by_id;

  bool flag(std::string_view id) const { return by_id.contains(id); }
  std::optional<std::string> text(std::string_view id) const {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    return it->second.front();
  }
  std::vector<std::string> texts(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? std::vector<std::string>{} : it->second;
  }
  std::filesystem::path path(std::string_view id) const { return path_from_arg(text(id).value_or("")); }
  std::vector<std::filesystem::path> paths(std::string_view id) const {
    std::vector<std::filesystem::path> out;
    for (const std::string& t : texts(id)) out.push_back(path_from_arg(t));
    return out;
  }
  std::optional<std::uint64_t> u64(std::string_view id) const {
    auto t = text(id);
    if (!t) return std::nullopt;
    std::uint64_t v = 0;
    (void)parse_integer(*t, false, &v);
    return v;
  }
  std::vector<std::int64_t> i64s(std::string_view id) const {
    std::vector<std::int64_t> out;
    for (const std::string& t : texts(id)) out.push_back(parse_integer(t, true, nullptr).value_or(0));
    return out;
  }
};

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// The environment value of `name` in the parser's form; none when unset or empty.
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  if (name.empty() || !env) return std::nullopt;
  std::optional<platform::NativeString> native = env(name);
  if (!native || native->empty()) return std::nullopt;
  return arg_from_native(*native);
}

class Parser {
 public:
  Parser(std::span<const std::string> args, const EnvLookup& env)
      : nothing_given_(args.empty()), words_(split_words(args)), tokens_(words_.tokens), env_(env) {}

  std::expected<Cli, ParserExit> run() {
    const Path top{&command_tree()};
    if (nothing_given_) return std::unexpected(ParserExit{2, "", help_text(top)});

    std::unique_ptr<CLI::App> app = cli_command();
    std::vector<std::string> reversed(tokens_.rbegin(), tokens_.rend());
    bool help_asked = false;
    std::optional<std::string> missing_value_of;  // the CLI11 name of an option left without its value
    try {
      app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
      help_asked = true;
    } catch (const CLI::CallForVersion&) {
      return std::unexpected(ParserExit{0, std::string(kProgramName) + " " + std::string(kAgentVersion) + "\n", ""});
    } catch (const CLI::ArgumentMismatch& e) {
      std::string what = e.what();
      missing_value_of = what.substr(0, what.find(':'));
    } catch (const CLI::Error& e) {
      return std::unexpected(usage_exit({e.what(), top}));
    }

    walk(*app);
    if (!missing_value_of) missing_value_of = option_before_flag();
    if (help_asked) {
      for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (chain_[i].def != nullptr && chain_[i].app->get_help_ptr()->count() > 0) {
          return std::unexpected(ParserExit{0, help_text(path_to(i)), ""});
        }
      }
      return std::unexpected(ParserExit{0, help_text(path_to(last_command())), ""});
    }
    if (auto e = unexpected_argument()) return std::unexpected(usage_exit(*e));
    if (chain_.back().def == nullptr) return std::unexpected(help_subcommand());
    if (missing_value_of) {
      for (std::size_t i = 0; i < chain_.size(); ++i) {
        for (const ArgDef* arg : args_of(i)) {
          if (!arg->positional() && "--" + std::string(arg->long_name) == *missing_value_of) {
            return std::unexpected(
                usage_exit({"a value is required for '" + arg_display(*arg) + "' but none was supplied", path_to(i)}));
          }
        }
      }
      return std::unexpected(usage_exit({"a value is required for '" + *missing_value_of + "' but none was supplied",
                                         path_to(last_command())}));
    }
    if (auto e = occurrences_and_values()) return std::unexpected(usage_exit(*e));
    if (auto e = escaped_values()) return std::unexpected(usage_exit(*e));
    const Level& last = chain_.back();
    if (last.def->needs_subcommand) {
      const std::vector<CLI::Option*> options = last.app->get_options();
      bool nothing_follows = !words_.escaped && chain_.size() > 1 && tokens_.back() == last.def->name &&
                             last.app->remaining().empty() &&
                             std::none_of(options.begin(), options.end(), [](const CLI::Option* o) { return o->count() > 0; });
      if (nothing_follows) return std::unexpected(ParserExit{2, "", help_text(path_to(chain_.size() - 1))});
      return std::unexpected(usage_exit(
          {"'" + command_display(path_to(chain_.size() - 1)) + "' requires a subcommand but one was not provided",
           path_to(chain_.size() - 1)}));
    }
    if (auto e = fallbacks()) return std::unexpected(usage_exit(*e));
    if (auto e = conflicts()) return std::unexpected(usage_exit(*e));
    if (auto e = required()) return std::unexpected(usage_exit(*e));
    return build();
  }

 private:
  void walk(CLI::App& top) {
    chain_.push_back({&top, &command_tree()});
    for (;;) {
      const Level& level = chain_.back();
      std::vector<CLI::App*> subs = level.app->get_subcommands();
      if (subs.empty() || level.def == nullptr) break;
      CLI::App* sub = subs.front();
      chain_.push_back({sub, find_subcommand(*level.def, sub->get_name())});
    }
  }

  std::size_t last_command() const { return chain_.back().def != nullptr ? chain_.size() - 1 : chain_.size() - 2; }

  Path path_to(std::size_t index) const {
    Path p;
    for (std::size_t i = 0; i <= index && i < chain_.size(); ++i) {
      if (chain_[i].def != nullptr) p.push_back(chain_[i].def);
    }
    return p;
  }

  // The arguments of level `i`, the global one last.
  std::vector<const ArgDef*> args_of(std::size_t i) const {
    std::vector<const ArgDef*> out;
    if (chain_[i].def == nullptr) return out;
    for (const ArgDef& a : chain_[i].def->args) out.push_back(&a);
    out.push_back(&data_dir_arg());
    return out;
  }

  // An option that takes a value, given as a word of its own and followed by
  // a word that looks like another option: CLI11 would take that word as the
  // value, where it is meant as an option (a negative number is a value).
  std::optional<std::string> option_before_flag() const {
    for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
      const std::string& next = tokens_[i + 1];
      if (!next.starts_with('-') || next == "-" || (next[1] >= '0' && next[1] <= '9')) continue;
      for (std::size_t level = 0; level < chain_.size(); ++level) {
        for (const ArgDef* arg : args_of(level)) {
          if (!arg->positional() && arg->kind != ValueKind::flag && tokens_[i] == "--" + std::string(arg->long_name)) {
            return tokens_[i];
          }
        }
      }
    }
    return std::nullopt;
  }

  std::size_t position_of(const std::string& token) const {
    auto it = std::find(tokens_.begin(), tokens_.end(), token);
    return static_cast<std::size_t>(it - tokens_.begin());
  }

  // The first argument, in command-line order, that no command took.
  std::optional<UsageError> unexpected_argument() const {
    std::optional<UsageError> first;
    std::size_t first_pos = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      const Level& level = chain_[i];
      const bool awaits_subcommand =
          level.def != nullptr && !level.def->subcommands.empty() && i + 1 == chain_.size();
      for (const std::string& extra : level.app->remaining()) {
        const std::size_t pos = position_of(extra);
        if (pos >= first_pos) continue;
        first_pos = pos;
        auto original = words_.originals.find(extra);
        const std::string& token = original != words_.originals.end() ? original->second : extra;
        bool subcommand_name = awaits_subcommand && original == words_.originals.end() &&
                               (extra == "-" || !extra.starts_with('-'));
        first = UsageError{subcommand_name ? "unrecognized subcommand '" + repair_utf8(token) + "'"
                                           : "unexpected argument '" + repair_utf8(token) + "' found",
                           path_to(level.def != nullptr ? i : i - 1)};
      }
    }
    if (first || words_.after_escape.empty()) return first;
    // After "--" every word is a value: the positionals of a command take
    // them (escaped_values), while a command that awaits a subcommand, or
    // help, takes none.
    const Level& last = chain_.back();
    if (last.def != nullptr && last.def->subcommands.empty()) return std::nullopt;
    return UsageError{"unexpected argument '" + repair_utf8(words_.after_escape.front()) + "' found",
                      path_to(last_command())};
  }

  ParserExit help_subcommand() const {
    const std::size_t parent = chain_.size() - 2;
    Path path = path_to(parent);
    CLI::Option* topics = chain_.back().app->get_option_no_throw(std::string(kHelpTopics));
    for (const std::string& topic : topics->results()) {
      const CommandDef* sub = find_subcommand(*path.back(), topic);
      if (sub == nullptr) return usage_exit({"unrecognized subcommand '" + repair_utf8(topic) + "'", path});
      path.push_back(sub);
    }
    return ParserExit{0, help_text(path), ""};
  }

  // Arguments given more often than they may be, and values that are not of
  // their argument's kind.
  std::optional<UsageError> occurrences_and_values() {
    std::size_t data_dirs = 0;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      for (const ArgDef* arg : args_of(i)) {
        CLI::Option* opt = find_option(*chain_[i].app, *arg);
        if (opt == nullptr || opt->count() == 0) continue;
        std::size_t count = opt->count();
        if (arg == &data_dir_arg()) count += std::exchange(data_dirs, data_dirs + count);
        if (count > 1 && !arg->repeatable) {
          return UsageError{"the argument '" + arg_display(*arg) + "' cannot be used multiple times", path_to(i)};
        }
        // A flag given a value never reaches its option (split_words).
        if (arg->kind != ValueKind::flag) {
          for (const std::string& value : opt->results()) {
            if (auto e = value_error(*arg, value, i)) return e;
          }
        }
        values_[arg].insert(values_[arg].end(), opt->results().begin(), opt->results().end());
      }
    }
    return std::nullopt;
  }

  // The values after "--", to the positionals of the command in their order:
  // one to each that has no value yet, the rest to a repeatable one.
  std::optional<UsageError> escaped_values() {
    const std::size_t i = chain_.size() - 1;
    std::span<const std::string> rest = words_.after_escape;
    for (const ArgDef& arg : chain_[i].def->args) {
      if (rest.empty()) break;
      if (!arg.positional() || (!arg.repeatable && values_.contains(&arg))) continue;
      const std::size_t taken = arg.repeatable ? rest.size() : 1;
      for (const std::string& value : rest.first(taken)) {
        if (auto e = value_error(arg, value, i)) return e;
        values_[&arg].push_back(value);
      }
      rest = rest.subspan(taken);
    }
    if (rest.empty()) return std::nullopt;
    return UsageError{"unexpected argument '" + repair_utf8(rest.front()) + "' found", path_to(i)};
  }

  // A value that is not of its argument's kind, given at level `i`.
  std::optional<UsageError> value_error(const ArgDef& arg, const std::string& value, std::size_t i) const {
    if (arg.kind != ValueKind::path && !is_valid_utf8(value)) return UsageError{std::string(kInvalidUtf8), path_to(i)};
    if (auto fault = value_fault(arg.kind, value)) {
      return UsageError{"invalid value '" + repair_utf8(value) + "' for '" + arg_display(arg) + "': " + *fault,
                        path_to(i)};
    }
    return std::nullopt;
  }

  // Environment values and defaults of the arguments left out.
  std::optional<UsageError> fallbacks() {
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      for (const ArgDef* arg : args_of(i)) {
        if (values_.contains(arg)) continue;
        std::optional<std::string> value = env_value(env_, arg->env);
        if (!value && !arg->default_value.empty()) value = std::string(arg->default_value);
        if (!value) continue;
        if (auto e = value_error(*arg, *value, i)) return e;
        values_[arg] = {*value};
      }
    }
    return std::nullopt;
  }

  std::optional<UsageError> conflicts() const {
    const std::size_t i = chain_.size() - 1;
    const CommandDef& def = *chain_[i].def;
    for (const ArgDef& arg : def.args) {
      if (arg.conflicts_with.empty() || !values_.contains(&arg)) continue;
      auto other = std::find_if(def.args.begin(), def.args.end(),
                                [&](const ArgDef& a) { return a.id == arg.conflicts_with; });
      if (other == def.args.end() || !values_.contains(&*other)) continue;
      // The one given first is named first.
      const auto& order = chain_[i].app->parse_order();
      auto at = [&](const ArgDef& a) {
        return std::find(order.begin(), order.end(), find_option(*chain_[i].app, a)) - order.begin();
      };
      const ArgDef& first = at(arg) <= at(*other) ? arg : *other;
      const ArgDef& second = &first == &arg ? *other : arg;
      return UsageError{"the argument '" + arg_display(first) + "' cannot be used with '" + arg_display(second) + "'",
                        path_to(i)};
    }
    return std::nullopt;
  }

  std::optional<UsageError> required() const {
    const std::size_t i = chain_.size() - 1;
    std::string missing;
    for (const ArgDef& arg : chain_[i].def->args) {
      if (arg.required && !values_.contains(&arg)) missing += "\n  " + arg_display(arg);
    }
    if (missing.empty()) return std::nullopt;
    return UsageError{"the following required arguments were not provided:" + missing, path_to(i)};
  }

  Values values_of(std::size_t i) const {
    Values v;
    for (const ArgDef& arg : chain_[i].def->args) {
      if (auto it = values_.find(&arg); it != values_.end()) v.by_id[arg.id] = it->second;
    }
    return v;
  }

  Command build_command() const {
    const std::string_view name = chain_[1].def->name;
    const Values v = values_of(chain_.size() - 1);
    const std::string_view sub = chain_.size() > 2 ? chain_[2].def->name : std::string_view();
    if (name == "enroll") return Enroll{*v.text("code"), v.text("server"), v.paths("watch"), v.flag("defer")};
    if (name == "unenroll") return Unenroll{};
    if (name == "run") return Run{};
    if (name == "service-run") return ServiceRun{};
    if (name == "status") return Status{v.flag("json")};
    if (name == "watch") {
      if (sub == "add") {
        return WatchCommand(WatchAdd{v.path("folder"), v.text("remote_prefix"), v.flag("no_recursive"),
                                     v.flag("poll"), v.flag("events"), v.texts("include"), v.texts("exclude"),
                                     v.u64("settle_secs")});
      }
      if (sub == "remove") return WatchCommand(Remove{v.path("folder")});
      return WatchCommand(WatchList{});
    }
    if (name == "queue") {
      if (sub == "list") return QueueCommand(List{v.flag("done"), static_cast<std::uint32_t>(*v.u64("limit"))});
      return QueueCommand(Retry{v.i64s("ids")});
    }
    if (sub == "install") {
      return ServiceCommand(
          Install{v.text("account"), v.text("password_env"), v.text("enroll"), v.text("server"), v.flag("no_start")});
    }
    if (sub == "uninstall") return ServiceCommand(ServiceUninstall{});
    if (sub == "start") return ServiceCommand(ServiceStart{});
    if (sub == "stop") return ServiceCommand(ServiceStop{});
    return ServiceCommand(ServiceStatus{});
  }

  Cli build() const {
    Cli cli{std::nullopt, build_command()};
    if (auto it = values_.find(&data_dir_arg()); it != values_.end()) cli.data_dir = path_from_arg(it->second.front());
    return cli;
  }

  const bool nothing_given_;
  const Words words_;
  const std::vector<std::string>& tokens_;  // the words before "--", as CLI11 is given them
  const EnvLookup& env_;
  std::vector<Level> chain_;
  std::map<const ArgDef*, std::vector<std::string>> values_;
};

}  // namespace

std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  try {
    return Parser(args, env).run();
  } catch (const std::exception& e) {
    return std::unexpected(ParserExit{2, "", "error: " + std::string(e.what()) + "\n"});
  }
}

}  // namespace vi
