/*
 * Tests `parse_command_line` through a wrapper that serves the environment from a map, so each
 * case fixes both its words and its variables. The hand-written cases check usage errors, help and
 * version exits, where the data folder comes from, and the records built for each command. The
 * table-driven test walks `command_tree()` itself: it builds command lines for every leaf command
 * and checks that each argument changes the parsed `Cli`. Helpers look up subcommands by name,
 * build expected help texts from the same tree the parser uses, and bracket each word in failure
 * messages.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "main/command_tree.h"
#include "main/native_text.h"

namespace vi {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures `env` by reference, which holds because `parse_command_line` only calls it
// before returning. A missing name gives no value. A name set to "" is still handed on as an empty
// native string, so the parser's rule that an empty variable counts as unset is what the cases
// with "" test.
std::expected<Cli, ParserExit> parse(const std::vector<std::string>& args, const Env& env = {}) {
  return parse_command_line(args, [&](std::string_view name) -> std::optional<platform::NativeString> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return native_from_arg(it->second);
  });
}

// Brackets each word so empty words and spaces show up in failure messages: {"add", ""} prints
// "[add][]" and {"- x"} prints "[- x]".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Searches only the direct subcommands of `c`. It throws rather than returning a fallback, so a
// misspelled name in a test stops that test instead of comparing against the wrong help.
const CommandDef& sub(const CommandDef& c, std::string_view name) {
  for (const CommandDef& s : c.subcommands) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no such command");
}

// The path starts at the tree's root and adds each named subcommand under the previous one, so
// {"watch", "add"} gives root → watch → add. `help_text` then renders the same text the parser
// prints.
std::string help_of(std::initializer_list<std::string_view> names) {
  std::vector<const CommandDef*> path{&command_tree()};
  for (std::string_view n : names) path.push_back(&sub(*path.back(), n));
  return help_text(path);
}

// Each failure must exit with code 2 and write nothing to standard output. Standard error must be
// exactly "error: ", the message, a blank line, the usage line, a blank line and the '--help'
// hint. The usage line is that of the command the cases show the parser had reached; {"status",
// "--data-dir"} expects the top-level usage, but {"status", "--data-dir="} expects status's.
TEST(CommandLine, EveryUsageErrorHasItsTextUsageAndExitCode2) {
  const std::string top = "Usage: vestrana-instrument [OPTIONS] <COMMAND>";
  const std::string status = "Usage: vestrana-instrument status [OPTIONS]";
  const std::string enroll = "Usage: vestrana-instrument enroll [OPTIONS] <CODE>";
  const std::string watch = "Usage: vestrana-instrument watch [OPTIONS] <COMMAND>";
  const std::string add = "Usage: vestrana-instrument watch add [OPTIONS] <FOLDER>";
  const std::string list = "Usage: vestrana-instrument queue list [OPTIONS]";
  const std::string retry = "Usage: vestrana-instrument queue retry [OPTIONS] [IDS]...";
  // `env` defaults to empty, so only the cases about environment values name any variables.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
    Env env = {};
  } cases[] = {
      // An option or value that no argument of the command takes.
      {{"status", "--bogus"}, "unexpected argument '--bogus' found", status},
      {{"status", "foo"}, "unexpected argument 'foo' found", status},
      {{"status", "-x"}, "unexpected argument '-x' found", status},
      {{"status", "-V"}, "unexpected argument '-V' found", status},
      {{"--bogus", "status"}, "unexpected argument '--bogus' found", top},
      {{"enroll", "A", "B"}, "unexpected argument 'B' found", enroll},
      {{"watch", "add", "A", "--bogus", "--worse"}, "unexpected argument '--bogus' found", add},
      {{"watch", "--version"}, "unexpected argument '--version' found", watch},
      {{"queue", "retry", "1", "--json"}, "unexpected argument '--json' found", retry},
      {{"status", "--", "x"}, "unexpected argument 'x' found", status},
      {{"--", "status"}, "unexpected argument 'status' found", top},
      {{"queue", "--", "list"}, "unexpected argument 'list' found", "Usage: vestrana-instrument queue [OPTIONS] <COMMAND>"},
      {{"help", "--", "watch"}, "unexpected argument 'watch' found", top},
      {{"enroll", "C", "--", "D"}, "unexpected argument 'D' found", enroll},
      {{"watch", "add", "A", "--poll", "--", "--events"}, "unexpected argument '--events' found", add},
      {{"status", "\xFF"}, "unexpected argument '\xEF\xBF\xBD' found", status},
      // A subcommand name that the command does not have.
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", top},
      {{"watch", "status"}, "unrecognized subcommand 'status'", watch},
      {{"queue", "add"}, "unrecognized subcommand 'add'", "Usage: vestrana-instrument queue [OPTIONS] <COMMAND>"},
      {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'", top},
      {{"watch", "help", "add", "x"}, "unrecognized subcommand 'x'", add},
      // --poll with --events, named in the order given.
      {{"watch", "add", "A", "--poll", "--events"}, "the argument '--poll' cannot be used with '--events'", add},
      {{"watch", "add", "--events", "A", "--poll"}, "the argument '--events' cannot be used with '--poll'", add},
      // An argument given a second time.
      {{"status", "--json", "--json"}, "the argument '--json' cannot be used multiple times", status},
      {{"queue", "list", "--limit", "1", "--limit=2"}, "the argument '--limit <LIMIT>' cannot be used multiple times",
       list},
      {{"enroll", "C", "--server", "https://a", "--server", "https://b"},
       "the argument '--server <SERVER>' cannot be used multiple times", enroll},
      {{"--data-dir", "a", "status", "--data-dir", "b"},
       "the argument '--data-dir <DATA_DIR>' cannot be used multiple times", status},
      {{"watch", "--data-dir", "a", "add", "--data-dir", "b", "F"},
       "the argument '--data-dir <DATA_DIR>' cannot be used multiple times", add},
      // A required positional missing.
      {{"enroll"}, "the following required arguments were not provided:\n  <CODE>", enroll},
      {{"enroll", "--defer", "--server", "https://x"}, "the following required arguments were not provided:\n  <CODE>",
       enroll},
      {{"watch", "add", "--poll"}, "the following required arguments were not provided:\n  <FOLDER>", add},
      {{"watch", "remove"}, "the following required arguments were not provided:\n  <FOLDER>",
       "Usage: vestrana-instrument watch remove [OPTIONS] <FOLDER>"},
      // A value of the wrong type or out of range.
      {{"queue", "list", "--limit", "-1"}, "invalid value '-1' for '--limit <LIMIT>': -1 is not in 0..=4294967295",
       list},
      {{"queue", "list", "--limit", "4294967296"},
       "invalid value '4294967296' for '--limit <LIMIT>': 4294967296 is not in 0..=4294967295", list},
      {{"queue", "list", "--limit", "ten"}, "invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string",
       list},
      {{"queue", "list", "--limit", " 5"}, "invalid value ' 5' for '--limit <LIMIT>': invalid digit found in string",
       list},
      {{"queue", "list", "--limit="},
       "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string", list},
      {{"queue", "list", "--limit", "99999999999999999999"},
       "invalid value '99999999999999999999' for '--limit <LIMIT>': number too large to fit in target type", list},
      {{"queue", "retry", "3", "x"}, "invalid value 'x' for '[IDS]...': invalid digit found in string", retry},
      {{"queue", "retry", "9223372036854775808"},
       "invalid value '9223372036854775808' for '[IDS]...': number too large to fit in target type", retry},
      {{"queue", "retry", "-9223372036854775809"},
       "invalid value '-9223372036854775809' for '[IDS]...': number too small to fit in target type", retry},
      {{"queue", "retry", "-"}, "invalid value '-' for '[IDS]...': invalid digit found in string", retry},
      {{"watch", "add", "A", "--settle-secs", "-1"},
       "invalid value '-1' for '--settle-secs <SETTLE_SECS>': invalid digit found in string", add},
      {{"watch", "add", "A", "--settle-secs", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--settle-secs <SETTLE_SECS>': number too large to fit in target "
       "type",
       add},
      // An option without its value.
      {{"queue", "list", "--limit"}, "a value is required for '--limit <LIMIT>' but none was supplied", list},
      {{"status", "--data-dir"}, "a value is required for '--data-dir <DATA_DIR>' but none was supplied", top},
      {{"enroll", "C", "--server"}, "a value is required for '--server <SERVER>' but none was supplied", enroll},
      {{"enroll", "C", "--watch", "--defer"}, "a value is required for '--watch <WATCH>' but none was supplied",
       enroll},
      // No subcommand, while other arguments were given.
      {{"--data-dir", "x"}, "'vestrana-instrument' requires a subcommand but one was not provided", top},
      {{"watch", "--data-dir", "x"}, "'vestrana-instrument watch' requires a subcommand but one was not provided",
       watch},
      {{"service", "-"}, "unrecognized subcommand '-'", "Usage: vestrana-instrument service [OPTIONS] <COMMAND>"},
      // A text value that is not valid Unicode.
      {{"enroll", "\xFF"}, "invalid UTF-8 was detected in one or more arguments", enroll},
      {{"enroll", "\xED\xA0\x80"}, "invalid UTF-8 was detected in one or more arguments", enroll},  // lone surrogate
      {{"watch", "add", "A", "--include", "*.c\xC3"}, "invalid UTF-8 was detected in one or more arguments", add},
      {{"enroll", "C"}, "invalid UTF-8 was detected in one or more arguments", enroll,
       Env{{"VESTRANA_BACKEND_URL", "https://\xED\xA0\x80"}}},
      // A path that is empty: to every file operation the current folder.
      {{"watch", "add", ""}, "invalid value '' for '<FOLDER>': a path must not be empty", add},
      {{"watch", "add", "--", ""}, "invalid value '' for '<FOLDER>': a path must not be empty", add},
      {{"watch", "remove", ""}, "invalid value '' for '<FOLDER>': a path must not be empty",
       "Usage: vestrana-instrument watch remove [OPTIONS] <FOLDER>"},
      {{"--data-dir", "", "status"}, "invalid value '' for '--data-dir <DATA_DIR>': a path must not be empty", top},
      {{"status", "--data-dir="}, "invalid value '' for '--data-dir <DATA_DIR>': a path must not be empty", status},
      {{"enroll", "C", "--watch", ""}, "invalid value '' for '--watch <WATCH>': a path must not be empty", enroll},
      {{"watch", "add", ""}, "invalid value '' for '<FOLDER>': a path must not be empty", add,
       Env{{"VESTRANA_INSTRUMENT_DIR", ""}}},  // an empty variable is unset, not an empty path
      // A value after "--" is checked like any other.
      {{"queue", "retry", "--", "3", "x"}, "invalid value 'x' for '[IDS]...': invalid digit found in string", retry},
      // A flag given a value, whatever the value: every flag of the tree.
      {{"status", "--json=true"}, "unexpected argument '--json=true' found", status},
      {{"status", "--json="}, "unexpected argument '--json=' found", status},
      {{"enroll", "C", "--defer=yes"}, "unexpected argument '--defer=yes' found", enroll},
      {{"watch", "add", "A", "--no-recursive=true"}, "unexpected argument '--no-recursive=true' found", add},
      {{"watch", "add", "A", "--poll=false"}, "unexpected argument '--poll=false' found", add},
      {{"watch", "add", "A", "--events=1"}, "unexpected argument '--events=1' found", add},
      {{"queue", "list", "--done=true"}, "unexpected argument '--done=true' found", list},
      {{"service", "install", "--no-start=true"}, "unexpected argument '--no-start=true' found",
       "Usage: vestrana-instrument service install [OPTIONS]"},
      {{"status", "--help=true"}, "unexpected argument '--help=true' found", status},
      {{"status", "-h=x"}, "unexpected argument '-h=x' found", status},
      {{"status", "-hx"}, "unexpected argument '-hx' found", status},
      {{"--version=x"}, "unexpected argument '--version=x' found", top},
      {{"-V=x"}, "unexpected argument '-V=x' found", top},
      {{"-Vx", "status"}, "unexpected argument '-Vx' found", top},
      {{"watch", "--json=true", "list"}, "unexpected argument '--json=true' found", watch},
      {{"status", "--json", "--json=true"}, "unexpected argument '--json=true' found", status},
  };
  // `ASSERT_FALSE` ends the test at the first line that parses, since `r.error()` would be invalid
  // after it; `joined` names that line in every message.
  for (const auto& c : cases) {
    auto r = parse(c.args, c.env);
    ASSERT_FALSE(r) << joined(c.args);
    EXPECT_EQ(r.error().code, 2) << joined(c.args);
    EXPECT_EQ(r.error().out, "") << joined(c.args);
    EXPECT_EQ(r.error().err, "error: " + c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n")
        << joined(c.args);
  }
}

// One rule for every word, wherever it stands: a dash followed by anything
// but a digit makes an option word, never a value (a value that looks like
// one goes after "--"); "++" is a word like any other; an unexpected word is
// shown as written, "=" included; and the first unexpected word is the first
// in the line, even when the same text came earlier as a value.
TEST(CommandLine, EveryWordIsReadByOneRuleAndShownAsWritten) {
  // The usage lines of the commands that the cases below end up in.
  const std::string status = "Usage: vestrana-instrument status [OPTIONS]";
  const std::string enroll = "Usage: vestrana-instrument enroll [OPTIONS] <CODE>";
  const std::string add = "Usage: vestrana-instrument watch add [OPTIONS] <FOLDER>";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"status", "--bogus="}, "unexpected argument '--bogus=' found", status},
      {{"enroll", "C", "--limit="}, "unexpected argument '--limit=' found", enroll},
      {{"enroll", "C", "--server", "--bogus="}, "a value is required for '--server <SERVER>' but none was supplied",
       enroll},
      {{"enroll", "--server", "x", "C", "--bogus", "x"}, "unexpected argument '--bogus' found", enroll},
      {{"watch", "add", "F", "--include", "F", "--bogus", "F"}, "unexpected argument '--bogus' found", add},
      {{"status", "++"}, "unexpected argument '++' found", status},
      {{"enroll", "C", "++"}, "unexpected argument '++' found", enroll},
      {{"watch", "++", "list"}, "unexpected argument '++' found",
       "Usage: vestrana-instrument watch [OPTIONS] <COMMAND>"},
      {{"enroll", "---x"}, "unexpected argument '---x' found", enroll},
      {{"enroll", "-!x"}, "unexpected argument '-!x' found", enroll},
      {{"watch", "add", "- x"}, "unexpected argument '- x' found", add},
      {{"queue", "retry", "--!"}, "unexpected argument '--!' found",
       "Usage: vestrana-instrument queue retry [OPTIONS] [IDS]..."},
  };
  // Same error format as the test above. `code`, `out` and `err` are checked the same way, except
  // that `out` is not compared here.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << joined(c.args);
    EXPECT_EQ(r.error().code, 2) << joined(c.args);
    EXPECT_EQ(r.error().err, "error: " + c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n")
        << joined(c.args);
  }

  // "++" does not start with a dash, so it is a value and fills the required <CODE>.
  auto plus = parse({"enroll", "++"});
  ASSERT_TRUE(plus) << plus.error().err;
  EXPECT_EQ(std::get<Enroll>(plus->command).code, "++");
  // After "--" even "---x", which the cases above reject as an option word, is taken as the
  // folder.
  auto dashes = parse({"watch", "add", "--", "---x"});
  ASSERT_TRUE(dashes) << dashes.error().err;
  EXPECT_EQ(std::get<WatchAdd>(std::get<WatchCommand>(dashes->command)).folder, path_from_arg("---x"));
}

// The exit code tells the two kinds of help apart. A command that needs a subcommand and got none
// prints its help to standard error with code 2. An explicit -h, --help, help or -V prints to
// standard output with code 0. `{"-h", "status"}` shows the top-level help because the help flag
// comes before the subcommand. The hidden service-run still has help of its own.
TEST(CommandLine, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", help_of({})},
      {{"watch"}, 2, "", help_of({"watch"})},
      {{"queue"}, 2, "", help_of({"queue"})},
      {{"service"}, 2, "", help_of({"service"})},
      {{"--data-dir", "x", "watch"}, 2, "", help_of({"watch"})},
      {{"--version"}, 0, "vestrana-instrument 0.1.0\n", ""},
      {{"-V"}, 0, "vestrana-instrument 0.1.0\n", ""},
      {{"--help"}, 0, help_of({}), ""},
      {{"-h"}, 0, help_of({}), ""},
      {{"help"}, 0, help_of({}), ""},
      {{"-h", "status"}, 0, help_of({}), ""},
      {{"status", "--help"}, 0, help_of({"status"}), ""},
      {{"watch", "add", "-h"}, 0, help_of({"watch", "add"}), ""},
      {{"help", "watch", "add"}, 0, help_of({"watch", "add"}), ""},
      {{"watch", "help", "add"}, 0, help_of({"watch", "add"}), ""},
      {{"watch", "help"}, 0, help_of({"watch"}), ""},
      {{"help", "service-run"}, 0, help_of({"service-run"}), ""},
  };
  // Every case ends without a command, so the result must be an error; `code`, `out` and `err` are
  // compared exactly.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << joined(c.args);
    EXPECT_EQ(r.error().code, c.code) << joined(c.args);
    EXPECT_EQ(r.error().out, c.out) << joined(c.args);
    EXPECT_EQ(r.error().err, c.err) << joined(c.args);
  }
}

// The top-level help must match this text in full. service-run is missing from the command list
// because it is hidden. --data-dir shows its environment variable, and help and version are listed
// as options.
TEST(CommandLine, HelpListsArgumentsWithEnvironmentAndDefaultButHidesServiceRun) {
  const std::string top = help_of({});
  EXPECT_EQ(top,
            "Uploads finished instrument files to Vestrana.\n"
            "\n"
            "Usage: vestrana-instrument [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  enroll    Enrol this PC with a one-time code from Vestrana Settings > Instruments\n"
            "  unenroll  Forget this PC's token (revoke it in Settings > Instruments too)\n"
            "  run       Run in this console until Ctrl+C\n"
            "  status    Show the instrument, queue and last heartbeat\n"
            "  watch     Folders to watch\n"
            "  queue     The upload queue\n"
            "  service   Install / control the background service\n"
            "  help      Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --data-dir <DATA_DIR>  Data folder (token, settings, queue, logs) [env: VESTRANA_INSTRUMENT_DIR]\n"
            "  -h, --help                 Print help\n"
            "  -V, --version              Print version\n");
  // A default value shows in brackets, and a subcommand's help has no --version line, matching the
  // usage error for "watch --version".
  const std::string list = help_of({"queue", "list"});
  EXPECT_NE(list.find("      --limit <LIMIT>        [default: 50]\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("--version"), std::string::npos);
  // The [env: ...] note also appears on a subcommand's option, not only on top-level ones.
  const std::string install = help_of({"service", "install"});
  EXPECT_NE(install.find("      --server <SERVER>              [env: VESTRANA_BACKEND_URL]\n"), std::string::npos)
      << install;
}

// `std::get` throws `bad_variant_access` when the command is another alternative; gtest reports
// the thrown exception as a failure of the test.
template <class T>
const T& command_as(const Cli& cli) {
  return std::get<T>(cli.command);
}

// The variant of `Command` and, for a group, that of its nested command.
std::pair<std::size_t, std::size_t> variant_of(const Command& command) {
  // Stays 0 for commands outside a group, so Enroll gives {0, 0}. At most one of the `get_if`
  // calls below can match.
  std::size_t nested = 0;
  if (auto* w = std::get_if<WatchCommand>(&command)) nested = w->index();
  if (auto* q = std::get_if<QueueCommand>(&command)) nested = q->index();
  if (auto* s = std::get_if<ServiceCommand>(&command)) nested = s->index();
  return {command.index(), nested};
}

// These indices are the positions of the alternatives in `Command` and in the nested variants.
// Reordering either variant changes them and fails this test.
TEST(CommandLine, EachCommandBecomesItsVariant) {
  struct Case {
    std::vector<std::string> args;
    std::size_t index;      // of Command
    std::size_t sub_index;  // of the nested command, when there is one
  } cases[] = {
      {{"enroll", "C"}, 0, 0},     {{"unenroll"}, 1, 0},          {{"run"}, 2, 0},
      {{"service-run"}, 3, 0},     {{"status"}, 4, 0},            {{"watch", "add", "F"}, 5, 0},
      {{"watch", "remove", "F"}, 5, 1}, {{"watch", "list"}, 5, 2}, {{"queue", "list"}, 6, 0},
      {{"queue", "retry"}, 6, 1},  {{"service", "install"}, 7, 0}, {{"service", "uninstall"}, 7, 1},
      {{"service", "start"}, 7, 2}, {{"service", "stop"}, 7, 3},  {{"service", "status"}, 7, 4},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << joined(c.args) << r.error().err;
    EXPECT_EQ(variant_of(r->command), std::pair(c.index, c.sub_index)) << joined(c.args);
    // With no --data-dir and an empty environment map, `data_dir` stays empty for every command.
    EXPECT_FALSE(r->data_dir) << joined(c.args);
  }
}

// The command-line value, before or after any subcommand, wins over VESTRANA_INSTRUMENT_DIR. A
// variable set to "" leaves no data folder. Paths are kept as given, including ".." and bytes that
// are not valid UTF-8.
TEST(CommandLine, DataFolderFromEitherPlaceOrTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> data_dir;
  } cases[] = {
      {{"--data-dir", "D", "status"}, {}, "D"},
      {{"status", "--data-dir", "D"}, {}, "D"},
      {{"watch", "--data-dir", "D", "list"}, {}, "D"},
      {{"watch", "list", "--data-dir=D"}, {}, "D"},
      {{"status"}, {{"VESTRANA_INSTRUMENT_DIR", "E"}}, "E"},
      {{"status", "--data-dir", "D"}, {{"VESTRANA_INSTRUMENT_DIR", "E"}}, "D"},
      {{"status"}, {{"VESTRANA_INSTRUMENT_DIR", ""}}, std::nullopt},
      {{"status"}, {}, std::nullopt},
      {{"status", "--data-dir", "rel/../x"}, {}, "rel/../x"},  // used as given
      {{"status", "--data-dir", "d\xFF"}, {}, "d\xFF"},        // a path need not be Unicode
      {{"status", "--data-dir", "d\xED\xA0\x80"}, {}, "d\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args, c.env);
    ASSERT_TRUE(r) << joined(c.args) << r.error().err;
    // Compares `native()` with `native_from_arg` so the check is made on the platform's own path
    // encoding, which is what lets the non-Unicode cases pass.
    if (c.data_dir) {
      ASSERT_TRUE(r->data_dir) << joined(c.args);
      EXPECT_EQ(r->data_dir->native(), native_from_arg(*c.data_dir)) << joined(c.args);
    } else {
      EXPECT_FALSE(r->data_dir) << joined(c.args);
    }
  }
}

// Checks the field values of each record, including defaults, environment fallbacks and repeated
// options.
TEST(CommandLine, ArgumentRecords) {
  // The positional code may sit between options. `--watch` collects values in the order given, and
  // "B\xFF" is kept as path bytes even though a text value like that is rejected. `server` comes
  // from the environment because no --server is given.
  auto enroll = parse({"enroll", "--watch", "A", "C-1", "--watch", "B\xFF", "--defer"},
                      {{"VESTRANA_BACKEND_URL", "https://lab.example"}});
  ASSERT_TRUE(enroll) << enroll.error().err;
  const auto& e = command_as<Enroll>(*enroll);
  EXPECT_EQ(e.code, "C-1");
  EXPECT_EQ(e.server, "https://lab.example");
  ASSERT_EQ(e.watch.size(), 2u);
  EXPECT_EQ(e.watch[0], path_from_arg("A"));
  EXPECT_EQ(e.watch[1], path_from_arg("B\xFF"));
  EXPECT_TRUE(e.defer);
  // A --server value replaces the environment's value and is kept with its spaces and trailing
  // slash.
  auto given = parse({"enroll", "C", "--server", " https://x/ "}, {{"VESTRANA_BACKEND_URL", "https://lab"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(command_as<Enroll>(*given).server, " https://x/ ");  // the command line wins, unchanged
  // An empty VESTRANA_BACKEND_URL leaves `server` empty, and "-C" becomes the code only because it
  // follows "--".
  auto plain = parse({"enroll", "--", "-C"}, {{"VESTRANA_BACKEND_URL", ""}});
  ASSERT_TRUE(plain) << plain.error().err;
  EXPECT_EQ(command_as<Enroll>(*plain).code, "-C");
  EXPECT_EQ(command_as<Enroll>(*plain).server, std::nullopt);
  EXPECT_FALSE(command_as<Enroll>(*plain).defer);

  // "--remote-prefix=" gives a present but empty prefix, which differs from leaving the option
  // out. The includes stay in the given order, not sorted, and 0 is accepted for --settle-secs.
  auto add = parse({"watch", "add", "F", "--remote-prefix=", "--no-recursive", "--events", "--include", "*.b",
                    "--include", "*.a", "--exclude", "~*", "--settle-secs", "0"});
  ASSERT_TRUE(add) << add.error().err;
  const auto& a = std::get<WatchAdd>(std::get<WatchCommand>(add->command));
  EXPECT_EQ(a.folder, path_from_arg("F"));
  EXPECT_EQ(a.remote_prefix, "");
  EXPECT_TRUE(a.no_recursive);
  EXPECT_FALSE(a.poll);
  EXPECT_TRUE(a.events);
  EXPECT_EQ(a.include, (std::vector<std::string>{"*.b", "*.a"}));
  EXPECT_EQ(a.exclude, std::vector<std::string>{"~*"});
  EXPECT_EQ(a.settle_secs, 0u);
  // Options left out keep the record's defaults: flags false and optionals empty.
  auto bare_add = parse({"watch", "add", "--poll", "F"});
  ASSERT_TRUE(bare_add);
  const auto& b = std::get<WatchAdd>(std::get<WatchCommand>(bare_add->command));
  EXPECT_TRUE(b.poll);
  EXPECT_FALSE(b.events || b.no_recursive || b.remote_prefix || b.settle_secs);

  // Without --limit the record keeps 50. The range is 0 to 4294967295, and a leading "+" is
  // accepted, as "+4294967295" shows.
  struct ListCase {
    std::vector<std::string> args;
    bool done;
    std::uint32_t limit;
  } lists[] = {
      {{"queue", "list"}, false, 50},
      {{"queue", "list", "--limit", "0"}, false, 0},
      {{"queue", "list", "--done", "--limit=+4294967295"}, true, 4294967295u},
  };
  for (const auto& c : lists) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << joined(c.args);
    const auto& l = std::get<List>(std::get<QueueCommand>(r->command));
    EXPECT_EQ(l.done, c.done);
    EXPECT_EQ(l.limit, c.limit);
  }
  // IDS may be empty. "--" may come first, in the middle or alone. "-2" needs no "--" because a
  // dash followed by a digit is a value, while "-3" is placed after "--". Both ends of the int64
  // range parse.
  struct RetryCase {
    std::vector<std::string> args;
    std::vector<std::int64_t> ids;
  } retries[] = {
      {{"queue", "retry"}, {}},
      {{"queue", "retry", "3", "7"}, {3, 7}},
      {{"queue", "retry", "--", "3", "7"}, {3, 7}},
      {{"queue", "retry", "3", "--", "7"}, {3, 7}},
      {{"queue", "retry", "--", "-3"}, {-3}},
      {{"queue", "retry", "--"}, {}},
      {{"queue", "retry", "7", "-2", "9223372036854775807", "-9223372036854775808"},
       {7, -2, INT64_MAX, INT64_MIN}},
  };
  for (const auto& c : retries) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << joined(c.args) << r.error().err;
    EXPECT_EQ(std::get<Retry>(std::get<QueueCommand>(r->command)).ids, c.ids);
  }

  // `server` here also comes from VESTRANA_BACKEND_URL, like enroll's, since the line has no
  // --server.
  auto install = parse({"service", "install", "--account", "lab", "--password-env", "PW", "--enroll", "E-1",
                        "--no-start"},
                       {{"VESTRANA_BACKEND_URL", "https://lab"}});
  ASSERT_TRUE(install) << install.error().err;
  const auto& i = std::get<Install>(std::get<ServiceCommand>(install->command));
  EXPECT_EQ(i.account, "lab");
  EXPECT_EQ(i.password_env, "PW");
  EXPECT_EQ(i.enroll, "E-1");
  EXPECT_EQ(i.server, "https://lab");
  EXPECT_TRUE(i.no_start);

  auto json = parse({"status", "--json"});
  ASSERT_TRUE(json);
  EXPECT_TRUE(command_as<Status>(*json).json);
}

// The words that give `arg` one of two different values of its kind
// (`variant` 0 or 1), twice for an argument that takes many; a flag is given
// for 0 and left out for 1.
std::vector<std::string> words_for(const ArgDef& arg, int variant) {
  // The long name with "--", used as a flag word or placed before an option's value.
  const std::string option = "--" + std::string(arg.long_name);
  // A flag carries no value, so its two variants are present (0) and absent (1).
  if (arg.kind == ValueKind::flag) return variant == 0 ? std::vector<std::string>{option} : std::vector<std::string>{};
  std::vector<std::string> out;
  // A repeatable argument is given twice, so a list field gets two entries and a record that kept
  // only one would still differ between variants.
  for (int occurrence = 0; occurrence < (arg.repeatable ? 2 : 1); ++occurrence) {
    if (!arg.positional()) out.push_back(option);
    // Numbers are 10*(variant+1)+occurrence: variant 0 gives 10 and 11, variant 1 gives 20 and 21.
    // All are within u32 and non-negative, so they suit each numeric kind. Text values are
    // id-variant-occurrence: never empty, so paths pass too, and different between variants.
    const bool number = arg.kind == ValueKind::u64 || arg.kind == ValueKind::u32 || arg.kind == ValueKind::i64;
    out.push_back(number ? std::to_string(10 * (variant + 1) + occurrence)
                         : std::string(arg.id) + "-" + std::to_string(variant) + "-" + std::to_string(occurrence));
  }
  return out;
}

// Symmetric, because only one side of a pair may name the other in `conflicts_with`.
bool in_conflict(const ArgDef& a, const ArgDef& b) { return a.conflicts_with == b.id || b.conflicts_with == a.id; }

// Every command without subcommands, with the commands above it.
void collect_leaves(const CommandDef& command, std::vector<const CommandDef*> path,
                    std::vector<std::vector<const CommandDef*>>& out) {
  // `path` is taken by value, so each branch of the recursion adds to its own copy. Every
  // collected path starts with the root.
  path.push_back(&command);
  // A command with no subcommands is a leaf.
  if (command.subcommands.empty()) {
    out.push_back(path);
    return;
  }
  // Recurses into each subcommand in table order.
  for (const CommandDef& sub : command.subcommands) collect_leaves(sub, path, out);
}

// The table alone drives this: each command is given each of its arguments
// together with every other one that may go with it, and must parse and
// build its record; and another value for that argument (or a flag left out)
// must give another record. A record built from an id that the table does not
// have, or read as another kind than the table's, fails here instead of when
// the command first runs.
TEST(CommandLine, EveryArgumentOfEveryCommandReachesItsRecord) {
  // Each entry is a path from the root to one leaf command.
  std::vector<std::vector<const CommandDef*>> leaves;
  collect_leaves(command_tree(), {}, leaves);
  // A failed parse or an exception is recorded with its words and turned into no value. The loop
  // then goes on to the other arguments instead of stopping at the first problem.
  auto parsed = [](const std::vector<std::string>& args) -> std::optional<Cli> {
    try {
      auto r = parse(args);
      if (r) return std::move(*r);
      ADD_FAILURE() << joined(args) << " gave exit code " << r.error().code << ":\n" << r.error().err;
    } catch (const std::exception& e) {
      ADD_FAILURE() << joined(args) << " threw: " << e.what();
    }
    return std::nullopt;
  };
  // One entry per leaf: the command's name and its (variant, nested) pair, used to check that no
  // two leaves share a record.
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> records;  // the variant, nested
  for (const auto& path : leaves) {
    const CommandDef& leaf = *path.back();
    const std::string name = command_display(path);
    // A leaf without a `make` function has no way to build its record.
    ASSERT_NE(leaf.make, nullptr) << name;
    std::vector<const ArgDef*> args;
    for (const ArgDef& arg : leaf.args) args.push_back(&arg);
    // The global --data-dir is added to every leaf's list, so it too must reach the record from
    // each command.
    args.push_back(&data_dir_arg());
    // Starting from the varied argument, every other one is added greedily unless it is already
    // given or conflicts with one that is. So the varied one is always present, and of --poll and
    // --events only the one varied or seen first is used.
    for (const ArgDef* varied : args) {
      std::vector<const ArgDef*> given{varied};
      for (const ArgDef* other : args) {
        auto clashes = [&](const ArgDef* g) { return g == other || in_conflict(*g, *other); };
        if (std::none_of(given.begin(), given.end(), clashes)) given.push_back(other);
      }
      // The two lines differ only in the varied argument's words; all other arguments use variant
      // 0.
      std::vector<std::string> line[2];
      for (int variant : {0, 1}) {
        // Starts at 1 because path[0] is the root, whose name is the program and not a word of the
        // line.
        for (std::size_t i = 1; i < path.size(); ++i) line[variant].emplace_back(path[i]->name);
        for (const ArgDef* arg : given) {
          const std::vector<std::string> words = words_for(*arg, arg == varied ? variant : 0);
          line[variant].insert(line[variant].end(), words.begin(), words.end());
        }
      }
      const std::optional<Cli> first = parsed(line[0]);
      const std::optional<Cli> second = parsed(line[1]);
      // A failed parse has already been reported through `parsed`, so there is nothing left to
      // compare.
      if (!first || !second) continue;
      // Relies on the defaulted `operator==` of `Cli` and of every record; equal results mean the
      // varied argument changed nothing.
      EXPECT_FALSE(*first == *second) << name << ": " << arg_display(*varied) << " does not reach the record: "
                                      << joined(line[0]) << " and " << joined(line[1]) << " give the same";
      // Happens once per leaf, since `args` always holds at least --data-dir; the first varied
      // argument's parse supplies the record's variant.
      if (varied == args.front()) records.emplace_back(name, variant_of(first->command));
    }
  }
  // And each command becomes a record of its own.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // j starts after i, so each pair is compared once; two leaves with the same (variant, nested)
    // pair would build the same record.
    for (std::size_t j = i + 1; j < records.size(); ++j) {
      EXPECT_NE(records[i].second, records[j].second) << records[i].first << " and " << records[j].first;
    }
  }
}

// Options show their long name and value name, flags only their name, and a repeatable optional
// positional shows brackets and "...". The indices 0 and 3 depend on the order of enroll's
// arguments in the table.
TEST(CommandLine, ArgumentsAreShownAsOnTheCommandLine) {
  const CommandDef& tree = command_tree();
  EXPECT_EQ(arg_display(data_dir_arg()), "--data-dir <DATA_DIR>");
  EXPECT_EQ(arg_display(sub(tree, "enroll").args[0]), "<CODE>");
  EXPECT_EQ(arg_display(sub(tree, "enroll").args[3]), "--defer");
  EXPECT_EQ(arg_display(sub(sub(tree, "queue"), "retry").args[0]), "[IDS]...");
  // Hidden, matching its absence from the top-level help above while "help service-run" still
  // works.
  EXPECT_TRUE(sub(tree, "service-run").hidden);
}

}  // namespace
}  // namespace vi
