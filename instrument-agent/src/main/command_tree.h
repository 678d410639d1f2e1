// The command tree of the program, as one table: every command, argument,
// help text, environment fallback and default, and the record each command
// becomes; and the help and usage texts made from it. The parser
// (main/command_line.cc) reads the command line by this table alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "main/command_line.h"

namespace vi {

inline constexpr std::string_view kProgramName = "vestrana-instrument";

// What an argument takes.
enum class ValueKind {
  flag,  // no value; present or not
  text,  // valid Unicode
  path,  // as the operating system gives it
  u64,
  u32,
  i64,
};

struct ArgDef {
  std::string_view id;
  std::string_view long_name;   // after "--"; empty for a positional argument
  std::string_view value_name;  // the placeholder in help and messages; empty for a flag
  ValueKind kind = ValueKind::flag;
  std::string_view env;            // environment fallback, or empty
  std::string_view default_value;  // parsed like a value from the command line, or empty
  bool repeatable = false;         // options: any number of occurrences; positionals: one or more values
  bool required = false;           // positionals only
  std::string_view conflicts_with;  // the id of an argument that may not be given with this one
  std::string_view help;

  bool positional() const { return long_name.empty(); }
};

// The values that one command was given, by argument id: checked, and
// converted to their kind (text as std::string, path as std::filesystem::path,
// integers as std::uint64_t or std::int64_t), with environment fallbacks and
// defaults in place. A flag that was given has an entry without values.
// Reading a value as another type than its kind's throws, as std::get does.
class ArgValues {
 public:
  using Value = std::variant<std::string, std::filesystem::path, std::uint64_t, std::int64_t>;

  void set(std::string_view id, std::vector<Value> values) { values_[id] = std::move(values); }

  bool flag(std::string_view id) const { return values_.contains(id); }

  template <class T>
  std::vector<T> all(std::string_view id) const {
    std::vector<T> out;
    if (auto it = values_.find(id); it != values_.end()) {
      for (const Value& v : it->second) out.push_back(std::get<T>(v));
    }
    return out;
  }

  template <class T>
  std::optional<T> one(std::string_view id) const {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return std::get<T>(it->second.front());
  }

 private:
  std::map<std::string_view, std::vector<Value>> values_;
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::string_view version;       // shown by --version and -V, which only a command with a version takes
  bool hidden = false;            // not listed in help, accepted when given
  bool needs_subcommand = false;  // help when nothing follows the name, else a subcommand is required
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  // The record that a command without subcommands becomes.
  Command (*make)(const ArgValues&) = nullptr;
};

// The global option, accepted by every command before or after its name.
const ArgDef& data_dir_arg();

// The top-level command (name, about text, version, settings) with the
// subcommands added by add_subcommands.
CommandDef cli_command();

// `top` with the eight subcommands of the program, and theirs, added in order.
CommandDef add_subcommands(CommandDef top);

// The top-level command with the whole tree below it, built once.
const CommandDef& command_tree();

// An argument as messages show it: "--limit <LIMIT>", "--poll", "<CODE>",
// "[IDS]...".
std::string arg_display(const ArgDef& arg);

// The usage line of a command, "Usage: vestrana-instrument watch add [OPTIONS]
// <FOLDER>", given the names from the top level down to it (the top level's
// own name left out).
std::string usage_line(const std::vector<const CommandDef*>& path);

// The whole help text of the last command of `path`.
std::string help_text(const std::vector<const CommandDef*>& path);

// The space-separated names of `path`: "vestrana-instrument queue".
std::string command_display(const std::vector<const CommandDef*>& path);

// The help subcommand that every command with subcommands has besides its
// own: "help [COMMAND]..." shows the help of the command named by the path.
inline constexpr std::string_view kHelpCommand = "help";

}  // namespace vi
