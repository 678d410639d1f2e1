/*
 * Builds the program's command tree from small constructor helpers and renders help and usage text
 * from that tree. option, flag, positional and with make ArgDef values; command makes leaf
 * commands and branch makes grouping commands. add_subcommands assembles the tree, cli_command
 * adds the top level, and command_tree builds the whole thing once in a function-local static.
 * Each leaf carries a plain function pointer, make, that turns ArgValues into a Command record.
 * help_text walks a path of CommandDef pointers from the top level down, using usage_line,
 * command_display, arg_display and the padded table.
 */
#include "main/command_tree.h"

#include <algorithm>
#include <utility>

#include "base/version.h"

namespace vi {
namespace {

// Sets only the fields passed in; env, default_value, repeatable, required and conflicts_with keep
// their defaults, and callers set them through with.
ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name, ValueKind kind,
               std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  a.kind = kind;
  a.help = help;
  return a;
}

// A flag has an empty value_name and kind flag, so arg_display prints it as "--name" with no
// placeholder.
ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  return option(id, long_name, {}, ValueKind::flag, help);
}

// The empty long_name is what ArgDef::positional() tests, so the argument gets no "--" form.
ArgDef positional(std::string_view id, std::string_view value_name, ValueKind kind) {
  return option(id, {}, value_name, kind);
}

// Takes the ArgDef by value and changes that copy, so a const definition such as server can serve
// as the base of a variant and still be reused unchanged.
template <class F>
ArgDef with(ArgDef a, F&& change) {
  change(a);
  return a;
}

// make is a plain function pointer, so only captureless lambdas or functions such as plain<...>
// can be passed.
CommandDef command(std::string_view name, std::string_view about, std::vector<ArgDef> args,
                   Command (*make)(const ArgValues&)) {
  CommandDef c;
  c.name = name;
  c.about = about;
  c.args = std::move(args);
  c.make = make;
  return c;
}

// make stays nullptr, so a branch never becomes a record itself; only its leaves do.
CommandDef branch(std::string_view name, std::string_view about, std::vector<CommandDef> subcommands) {
  CommandDef c;
  c.name = name;
  c.about = about;
  c.needs_subcommand = true;
  c.subcommands = std::move(subcommands);
  return c;
}

// The record of a command without arguments, on its own or within its group
// (`WatchCommand`, `ServiceCommand`).
template <class Record>
Command plain(const ArgValues&) {
  return Record{};
}

// Wraps the record in its group, so nested<ServiceCommand, ServiceStop> yields
// ServiceCommand(ServiceStop{}).
template <class Group, class Record>
Command nested(const ArgValues&) {
  return Group(Record{});
}

using Path = std::filesystem::path;

// Rows of a help section, the first column padded to one width.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Example: with left cells "add" and "remove", width is 6, so "add" is followed by 5 spaces and
  // "remove" by 2, and both right cells start at the same column. A row with an empty right cell
  // gets no padding, so it has no trailing spaces.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
  return out;
}

// The notes follow the help text, separated by a space only when there is text before them. For
// example, limit has no help and a default of 50, so it shows just "[default: 50]".
std::string arg_help(const ArgDef& arg) {
  std::string text(arg.help);
  auto add = [&](const std::string& note) {
    if (!text.empty()) text += ' ';
    text += note;
  };
  if (!arg.env.empty()) add("[env: " + std::string(arg.env) + "]");
  if (!arg.default_value.empty()) add("[default: " + std::string(arg.default_value) + "]");
  return text;
}

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace

const ArgDef& data_dir_arg() {
  // Built on the first call and returned by reference afterwards; help_text calls this twice per
  // help text.
  static const ArgDef arg = with(option("data_dir", "data-dir", "DATA_DIR", ValueKind::path,
                                         "Data folder (token, settings, queue, logs)"),
                                  [](ArgDef& a) { a.env = "VESTRANA_INSTRUMENT_DIR"; });
  return arg;
}

CommandDef add_subcommands(CommandDef top) {
  // One definition, with the same id and environment fallback, shared by enroll and service
  // install.
  const ArgDef server = with(option("server", "server", "SERVER", ValueKind::text),
                             [](ArgDef& a) { a.env = "VESTRANA_BACKEND_URL"; });
  CommandDef enroll = command(
      "enroll", "Enrol this PC with a one-time code from Vestrana Settings > Instruments",
      {
          with(positional("code", "CODE", ValueKind::text), [](ArgDef& a) { a.required = true; }),
          server,
          with(option("watch", "watch", "WATCH", ValueKind::path, "Folder(s) to watch, same as `watch add`"),
               [](ArgDef& a) { a.repeatable = true; }),
          flag("defer", "defer", "Leave the code for the installed service to exchange under its own account"),
      },
      [](const ArgValues& v) -> Command {
        // .value() throws std::bad_optional_access if nothing is stored under "code"; the argument
        // is marked required above.
        return Enroll{v.one<std::string>("code").value(), v.one<std::string>("server"), v.all<Path>("watch"),
                      v.flag("defer")};
      });
  CommandDef service_run =
      command("service-run", "Used by the service manager; not for interactive use", {}, plain<ServiceRun>);
  // help_text skips hidden commands in its Commands rows, but the command stays in the tree.
  service_run.hidden = true;

  CommandDef watch_add = command(
      "add", {},
      {
          with(positional("folder", "FOLDER", ValueKind::path), [](ArgDef& a) { a.required = true; }),
          option("remote_prefix", "remote-prefix", "REMOTE_PREFIX", ValueKind::text,
                 "Subfolder in the instrument's Vestrana target to put these files in"),
          flag("no_recursive", "no-recursive", "Only this folder, not its subfolders"),
          with(flag("poll", "poll",
                    "Always rescan on a timer (network shares; chosen automatically for \\\\server\\share paths)"),
               [](ArgDef& a) { a.conflicts_with = "events"; }),
          flag("events", "events", "Always use file-system notifications"),
          with(option("include", "include", "INCLUDE", ValueKind::text,
                      "Only files matching these name patterns (e.g. \"*.ibw\")"),
               [](ArgDef& a) { a.repeatable = true; }),
          with(option("exclude", "exclude", "EXCLUDE", ValueKind::text,
                      "Skip files matching these name patterns (on top of temp files)"),
               [](ArgDef& a) { a.repeatable = true; }),
          option("settle_secs", "settle-secs", "SETTLE_SECS", ValueKind::u64,
                 "Seconds a file must stay unchanged before it counts as finished"),
      },
      [](const ArgValues& v) -> Command {
        // The "poll" flag carries conflicts_with = "events"; "events" itself names no conflict.
        return WatchCommand(WatchAdd{v.one<Path>("folder").value(), v.one<std::string>("remote_prefix"),
                                     v.flag("no_recursive"), v.flag("poll"), v.flag("events"),
                                     v.all<std::string>("include"), v.all<std::string>("exclude"),
                                     v.one<std::uint64_t>("settle_secs")});
      });
  CommandDef watch_remove = command(
      "remove", {}, {with(positional("folder", "FOLDER", ValueKind::path), [](ArgDef& a) { a.required = true; })},
      [](const ArgValues& v) -> Command { return WatchCommand(Remove{v.one<Path>("folder").value()}); });

  CommandDef queue_list = command(
      "list", "Waiting and failed files (and the last uploads with --done)",
      {
          flag("done", "done"),
          with(option("limit", "limit", "LIMIT", ValueKind::u32), [](ArgDef& a) { a.default_value = "50"; }),
      },
      [](const ArgValues& v) -> Command {
        // The default makes the limit always present, and u32 values are in range.
        const std::uint64_t limit = v.one<std::uint64_t>("limit").value();
        // The cast narrows the stored u64 back to the u32 kind that the option was declared with.
        return QueueCommand(List{v.flag("done"), static_cast<std::uint32_t>(limit)});
      });
  // ids is repeatable but not required, so with no ids given, all returns an empty vector, which
  // the about text treats as "all".
  CommandDef queue_retry = command(
      "retry", "Put failed files back in the queue (all, or the given ids)",
      {with(positional("ids", "IDS", ValueKind::i64), [](ArgDef& a) { a.repeatable = true; })},
      [](const ArgValues& v) -> Command { return QueueCommand(Retry{v.all<std::int64_t>("ids")}); });

  CommandDef service_install = command(
      "install", "Install and start the service (Administrator / sudo)",
      {
          option("account", "account", "ACCOUNT", ValueKind::text,
                 "Windows: account to run as (default NT SERVICE\\vestrana-instrument); Linux/macOS: required user"),
          option("password_env", "password-env", "PASSWORD_ENV", ValueKind::text,
                 "Windows, real accounts only: environment variable holding the password"),
          option("enroll", "enroll", "ENROLL", ValueKind::text,
                 "Enrolment code for the service to exchange on its first start"),
          server,
          flag("no_start", "no-start"),
      },
      [](const ArgValues& v) -> Command {
        return ServiceCommand(Install{v.one<std::string>("account"), v.one<std::string>("password_env"),
                                      v.one<std::string>("enroll"), v.one<std::string>("server"),
                                      v.flag("no_start")});
      });

  // The order here is the order of the rows in the top-level help's Commands section.
  top.subcommands = {
      enroll,
      command("unenroll", "Forget this PC's token (revoke it in Settings > Instruments too)", {}, plain<Unenroll>),
      command("run", "Run in this console until Ctrl+C", {}, plain<Run>),
      service_run,
      command("status", "Show the instrument, queue and last heartbeat", {flag("json", "json")},
              [](const ArgValues& v) -> Command { return Status{v.flag("json")}; }),
      branch("watch", "Folders to watch",
             {watch_add, watch_remove, command("list", {}, {}, nested<WatchCommand, WatchList>)}),
      branch("queue", "The upload queue", {queue_list, queue_retry}),
      branch("service", "Install / control the background service",
             {service_install, command("uninstall", {}, {}, nested<ServiceCommand, ServiceUninstall>),
              command("start", {}, {}, nested<ServiceCommand, ServiceStart>),
              command("stop", {}, {}, nested<ServiceCommand, ServiceStop>),
              command("status", {}, {}, nested<ServiceCommand, ServiceStatus>)}),
  };
  return top;
}

CommandDef cli_command() {
  // Starts with no subcommands; add_subcommands replaces top.subcommands wholesale.
  CommandDef top = branch(kProgramName, "Uploads finished instrument files to Vestrana.", {});
  top.version = kAgentVersion;
  return add_subcommands(std::move(top));
}

const CommandDef& command_tree() {
  // Built on the first call only; every later call returns the same object, so pointers into the
  // tree, such as the ones a path holds, stay valid.
  static const CommandDef tree = cli_command();
  return tree;
}

// Examples: a required positional gives "<CODE>", an optional repeatable one gives "[IDS]...", and
// an optional non-repeatable one gives "[NAME]".
std::string arg_display(const ArgDef& arg) {
  if (arg.positional()) {
    std::string name(arg.value_name);
    return arg.required ? "<" + name + ">" : "[" + name + "]" + (arg.repeatable ? "..." : "");
  }
  std::string out = "--" + std::string(arg.long_name);
  if (arg.kind != ValueKind::flag) out += " <" + std::string(arg.value_name) + ">";
  return out;
}

// Starts at index 1 because path[0] is the top level, whose name is printed as kProgramName
// instead.
std::string command_display(const std::vector<const CommandDef*>& path) {
  std::string out(kProgramName);
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + std::string(path[i]->name);
  return out;
}

// Only positionals are spelled out; options are summed up as [OPTIONS], and "<COMMAND>" appears
// for any command with subcommands.
std::string usage_line(const std::vector<const CommandDef*>& path) {
  const CommandDef& c = *path.back();
  std::string out = "Usage: " + command_display(path) + " [OPTIONS]";
  if (!c.subcommands.empty()) out += " <COMMAND>";
  for (const ArgDef& arg : c.args) {
    if (arg.positional()) out += " " + arg_display(arg);
  }
  return out;
}

// Sections come in this order: about text, usage, Commands, Arguments, Options.
std::string help_text(const std::vector<const CommandDef*>& path) {
  const CommandDef& c = *path.back();
  std::string out;
  if (!c.about.empty()) out += std::string(c.about) + "\n\n";
  out += usage_line(path) + "\n";
  if (!c.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& sub : c.subcommands) {
      if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
    }
    // The help row is always listed last, even though help is not in c.subcommands.
    rows.emplace_back(kHelpCommand, kHelpAbout);
    out += "\nCommands:\n" + table(rows);
  }
  std::vector<std::pair<std::string, std::string>> arguments;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& arg : c.args) {
    if (arg.positional()) {
      arguments.emplace_back(arg_display(arg), arg_help(arg));
    } else {
      // The four-space indent lines "--name" up under the "--help" of the "-h, --help" row, since
      // "-h, " is four characters wide.
      options.emplace_back("    " + arg_display(arg), arg_help(arg));
    }
  }
  // data-dir is global, so every command's help lists it, although it is not in any args vector.
  options.emplace_back("    " + arg_display(data_dir_arg()), arg_help(data_dir_arg()));
  options.emplace_back("-h, --help", "Print help");
  // cli_command is the only place that sets a version here, so only the top level's help shows -V.
  if (!c.version.empty()) options.emplace_back("-V, --version", "Print version");
  if (!arguments.empty()) out += "\nArguments:\n" + table(arguments);
  // Always printed, since the options list holds at least data-dir and help.
  out += "\nOptions:\n" + table(options);
  return out;
}

}  // namespace vi
