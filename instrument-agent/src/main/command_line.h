// The parsed command line: the records that the command handlers receive,
// and the parse itself, which either gives them or ends the process with
// help, the version or a usage error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/env.h"

namespace vi {

// --- argument records (fields named by the argument ids) ---------------------

struct Enroll {
  std::string code;
  std::optional<std::string> server;
  std::vector<std::filesystem::path> watch;
  bool defer = false;

  bool operator==(const Enroll&) const = default;
};

struct Status {
  bool json = false;

  bool operator==(const Status&) const = default;
};

struct WatchAdd {
  std::filesystem::path folder;
  std::optional<std::string> remote_prefix;
  bool no_recursive = false;
  bool poll = false;
  bool events = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::optional<std::uint64_t> settle_secs;

  bool operator==(const WatchAdd&) const = default;
};

struct Remove {
  std::filesystem::path folder;

  bool operator==(const Remove&) const = default;
};

struct List {
  bool done = false;
  std::uint32_t limit = 50;

  bool operator==(const List&) const = default;
};

struct Retry {
  std::vector<std::int64_t> ids;

  bool operator==(const Retry&) const = default;
};

struct Install {
  std::optional<std::string> account;
  std::optional<std::string> password_env;
  std::optional<std::string> enroll;
  std::optional<std::string> server;
  bool no_start = false;

  bool operator==(const Install&) const = default;
};

// --- commands without arguments -----------------------------------------------

struct Unenroll {
  bool operator==(const Unenroll&) const = default;
};
struct Run {
  bool operator==(const Run&) const = default;
};
struct ServiceRun {
  bool operator==(const ServiceRun&) const = default;
};
struct WatchList {
  bool operator==(const WatchList&) const = default;
};
struct ServiceUninstall {
  bool operator==(const ServiceUninstall&) const = default;
};
struct ServiceStart {
  bool operator==(const ServiceStart&) const = default;
};
struct ServiceStop {
  bool operator==(const ServiceStop&) const = default;
};
struct ServiceStatus {
  bool operator==(const ServiceStatus&) const = default;
};

using WatchCommand = std::variant<WatchAdd, Remove, WatchList>;
using QueueCommand = std::variant<List, Retry>;
using ServiceCommand = std::variant<Install, ServiceUninstall, ServiceStart, ServiceStop, ServiceStatus>;
using Command = std::variant<Enroll, Unenroll, Run, ServiceRun, Status, WatchCommand, QueueCommand, ServiceCommand>;

struct Cli {
  std::optional<std::filesystem::path> data_dir;  // --data-dir, else VESTRANA_INSTRUMENT_DIR
  Command command;

  bool operator==(const Cli&) const = default;
};

// The end of the process without a command: help or version (exit code 0,
// on standard output), help because a command that needs a subcommand was
// given nothing (2, standard error), or a usage error (2, standard error).
struct ParserExit {
  int code = 0;
  std::string out;
  std::string err;
};

// The value of an environment variable as the platform stores it; none when
// unset.
using EnvLookup = std::function<std::optional<platform::NativeString>(std::string_view name)>;

// Parses the arguments that follow the program's name, each in the form of
// main/native_text.h. An environment variable set to the empty text counts
// as unset. Never throws.
std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env);

}  // namespace vi
