// config.json: the settings of the agent that are not given on the command
// line. Loading is lenient about missing and unknown keys and strict about
// everything else; every load and every save validates the whole record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/instrument_config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/held_folder.h"
#include "platform/paths.h"

namespace vi {

// The server used until another one is configured.
inline constexpr std::string_view kDefaultServer = "https://app.vestrana.com";

// How changes in a watched folder are noticed.
enum class WatchMode { Auto, Events, Poll };

// "auto", "events" or "poll".
std::string_view watch_mode_text(WatchMode mode);

struct WatchConfig {
  std::filesystem::path folder;
  std::optional<std::string> remote_prefix;
  bool recursive = true;
  WatchMode mode = WatchMode::Auto;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::optional<std::uint64_t> settle_secs;  // none: the agent's settle_secs

  // Every field the same, the folders by their text ("a//b" is not "a/b").
  friend bool operator==(const WatchConfig& a, const WatchConfig& b);
};

struct AgentConfig {
  std::string server{kDefaultServer};
  std::vector<WatchConfig> watches;
  std::uint64_t settle_secs = 30;
  std::uint64_t rescan_secs = 60;
  std::uint64_t poll_secs = 15;
  std::uint64_t heartbeat_secs = 60;
  std::uint64_t max_single_put = 64 * 1024 * 1024;
  std::optional<InstrumentConfig> instrument;  // the settings the server sent last
};

const json::Record<WatchConfig>& watch_config_record();
const json::Record<AgentConfig>& agent_config_record();

// The settings in `path`; all defaults when the file (or its folder, drive or
// share) does not exist, in which case nothing is created. Errors: "read
// {path}: {cause}", "{path} is not valid settings JSON: {cause}", or "{path}:
// {the refusal of validate_config}", all in one message.
Result<AgentConfig> load_config(const std::filesystem::path& path);

// Validates `config` and replaces `path` with it atomically; on any error the
// file keeps its earlier content. Errors: the refusal of validate_config,
// "path contains invalid UTF-8 characters", "write {path}: {cause}".
Result<void> save_config(const std::filesystem::path& path, const AgentConfig& config);

// load_config and save_config for the config.json of a data folder held open
// (platform/held_folder.h), never reached by the folder's name; messages
// show the held folder's path.
Result<AgentConfig> load_config_in(const platform::HeldFolder& data_dir);
Result<void> save_config_in(const platform::HeldFolder& data_dir, const AgentConfig& config);

// The first rule that `config` breaks, or success: the server address (https,
// plain http for this machine only), the intervals (at least 1 s), then each
// watch's folder (absolute by the platform's rule: Linux a leading "/",
// Windows a drive with a separator or a share; an empty folder is not). A
// remote prefix is not judged here: one that breaks the rule of the remote
// names costs its own watch only (the scan pass leaves it out), never the
// whole settings file, and `watch add` refuses it.
Result<void> validate_config(const AgentConfig& config);

// The text save_config writes: pretty JSON, keys in declaration order, no
// final line break. Fails only for a folder that is not valid Unicode.
Result<std::string> config_text(const AgentConfig& config);

// The watches as a generic value (keys of each watch in byte order), as the
// status command shows them. Fails like config_text.
Result<json::Value> watches_value(const std::vector<WatchConfig>& watches);

// Replaces the first watch of the same folder, in its place, or appends. A
// replaced watch keeps its folder text as stored: queue rows are keyed by
// that text, so a folder written another way (other letter case, a trailing
// separator) must not make every file of the folder look new.
void add_or_replace_watch(AgentConfig& config, WatchConfig watch);

// The comparison key of a folder: its text (invalid Unicode made U+FFFD)
// without trailing separators; in the Windows style (either separator,
// letters without regard to case) every "\" is made "/" first and the text
// is lower-cased in full Unicode; in the Linux style only "/" separates and
// every character counts.
std::string normalise_folder(const std::filesystem::path& folder,
                             platform::PathStyle style = platform::native_path_style());

// True when both folders have the same comparison key.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b,
                 platform::PathStyle style = platform::native_path_style());

}  // namespace vi
