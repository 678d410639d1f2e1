// The command tree of the program: every command, argument, help text,
// environment fallback and default, as one table; the help and usage texts
// made from it; and the CLI11 application that parses by it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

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

struct CommandDef {
  std::string_view name;
  std::string_view about;
  bool hidden = false;            // not listed in help, accepted when given
  bool needs_subcommand = false;  // help when nothing follows the name, else a subcommand is required
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
};

// The global option, accepted by every command before or after its name.
const ArgDef& data_dir_arg();

// The top-level command with the whole tree below it.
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

// The CLI11 application for the tree: every command with its options and
// positionals under their ids (options also under "--{long name}"), "-h" and
// "--help" on every command, "-V" and "--version" on the top level, a "help"
// subcommand on each command that has subcommands, and "--data-dir" on every
// command. Unknown arguments are kept as extras, for the caller to report.
std::unique_ptr<CLI::App> cli_command();

// Adds the subcommands of `def` (and theirs) to `app`.
void add_subcommands(CLI::App& app, const CommandDef& def);

// The name of the help subcommand and of its positional argument.
inline constexpr std::string_view kHelpCommand = "help";
inline constexpr std::string_view kHelpTopics = "command";

}  // namespace vi
