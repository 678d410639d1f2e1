/*
 * Reads, validates and writes the agent's settings JSON, and compares watch folders. Loading goes
 * from the file's bytes through json::parse with agent_config_record and then through
 * validate_config, and each failure is tagged with the file's path. Saving runs the other way:
 * validate_config, then config_text, which builds the JSON by hand in field order, then an atomic
 * write. The by-path and held-folder variants share parse_config_file and save_config_with, and
 * differ only in how the bytes are read or written. normalise_folder gives the comparison key that
 * same_folder and add_or_replace_watch use to decide whether two watches name one folder.
 */
#include "settings/config.h"

#include <array>

#include "base/text.h"
#include "base/url.h"
#include "platform/fs.h"
#include "platform/held_folder.h"
#include "settings/data_dir.h"

namespace vi {
namespace {

// The order must match the WatchMode enumerators. watch_mode_text indexes this array by enum value
// (Poll, value 2, gives "poll"), and the mode reader casts the matched index back to WatchMode.
constexpr std::array<std::string_view, 3> kModeNames{"auto", "events", "poll"};
constexpr std::string_view kInvalidFolder = "path contains invalid UTF-8 characters";

// Five digits stay below 100000, so the value cannot overflow a 32-bit unsigned and one range
// check after the loop is enough. "65536" is refused, and "08080" passes as 8080.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Plain http is allowed only for a server on this machine, named exactly as
// written here: no other case, no user information, no port but a plain one.
bool is_loopback_http(std::string_view server) {
  const std::optional<UrlAuthority> url = read_url_authority(server);
  if (!url || url->scheme != "http" || url->userinfo) return false;
  if (url->host != "127.0.0.1" && url->host != "localhost") return false;
  // A missing port passes. A port that is present must be digits only and at most 65535.
  return !url->port || is_port(*url->port);
}

// One watch with its seven keys; J decides the key order.
template <class J>
Result<J> watch_json(const WatchConfig& w) {
  // A folder that is not valid Unicode fails here. Because of that, config_text and watches_value
  // refuse the whole record rather than write altered text.
  std::optional<std::string> folder = path_to_utf8(w.folder);
  if (!folder) return fail(std::string(kInvalidFolder));
  J out = J::object();
  out["folder"] = *folder;
  // Absent optionals become JSON null, so every watch always carries all seven keys.
  out["remote_prefix"] = json::text_or_null<J>(w.remote_prefix);
  out["recursive"] = w.recursive;
  out["mode"] = std::string(watch_mode_text(w.mode));
  out["include"] = J(w.include);
  out["exclude"] = J(w.exclude);
  out["settle_secs"] = w.settle_secs ? J(*w.settle_secs) : J(nullptr);
  return out;
}

}  // namespace

// There is no bounds check: mode must be one of the three enumerators.
std::string_view watch_mode_text(WatchMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

bool operator==(const WatchConfig& a, const WatchConfig& b) {
  // Folders are compared by their native text, so this is stricter than same_folder: case and
  // trailing separators count.
  return a.folder.native() == b.folder.native() && a.remote_prefix == b.remote_prefix && a.recursive == b.recursive &&
         a.mode == b.mode && a.include == b.include && a.exclude == b.exclude && a.settle_secs == b.settle_secs;
}

const json::Record<WatchConfig>& watch_config_record() {
  using W = WatchConfig;
  // The static is built once, on the first call. The entry order is also the position order,
  // because the tests show settings given as a JSON array being read element by element in this
  // order.
  static const json::Record<W> r{
      "struct WatchConfig",
      {
          json::custom<W>("folder", false,
                          [](json::Reader& in, W& w) {
                            std::string text;
                            // The label "path string" is what appears in type errors, for example
                            // "expected path string".
                            if (!in.read_string(text, "path string")) return false;
                            w.folder = path_from_text(text);
                            return true;
                          }),
          json::field("remote_prefix", &W::remote_prefix),
          json::field("recursive", &W::recursive),
          json::custom<W>("mode", false,
                          [](json::Reader& in, W& w) {
                            std::size_t index = 0;
                            // Names must match exactly. "Poll" is refused with a message listing
                            // the three allowed names, and index is the position of the match in
                            // kModeNames.
                            if (!in.read_variant(kModeNames, index)) return false;
                            w.mode = static_cast<WatchMode>(index);
                            return true;
                          }),
          json::field("include", &W::include),
          json::field("exclude", &W::exclude),
          json::field("settle_secs", &W::settle_secs),
      }};
  return r;
}

const json::Record<AgentConfig>& agent_config_record() {
  using A = AgentConfig;
  static const json::Record<A> r{"struct AgentConfig",
                                 {
                                     json::field("server", &A::server),
                                     json::field("watches", &A::watches, watch_config_record()),
                                     json::field("settle_secs", &A::settle_secs),
                                     json::field("rescan_secs", &A::rescan_secs),
                                     json::field("poll_secs", &A::poll_secs),
                                     json::field("heartbeat_secs", &A::heartbeat_secs),
                                     json::field("max_single_put", &A::max_single_put),
                                     json::field("instrument", &A::instrument, instrument_config_record()),
                                 }};
  return r;
}

namespace {

// The settings read as `bytes` from the file shown as `path`.
Result<AgentConfig> parse_config_file(Result<std::string> bytes, const std::filesystem::path& path) {
  if (!bytes) {
    // A missing file or missing folders give the defaults. Any other read error, such as a folder
    // standing where the file should be, is reported with "read {path}".
    if (platform::is_not_found(bytes.error())) return AgentConfig{};
    return fail(bytes.error().context("read " + path_to_text(path)));
  }
  Result<AgentConfig> config = json::parse(*bytes, agent_config_record());
  if (!config) return fail(config.error().context(path_to_text(path) + " is not valid settings JSON"));
  // The rules' messages name a value, not where it came from: a user who
  // reads one from `status` or the agent's log must be told which file to fix.
  if (Result<void> valid = validate_config(*config); !valid) {
    // This builds one flat message rather than adding context, so error().message() already
    // carries the path.
    return fail(path_to_text(path) + ": " + valid.error().chain());
  }
  return config;
}

// Saves `config` with `write`, which replaces the file shown as `path`.
template <class Write>
Result<void> save_config_with(const std::filesystem::path& path, const AgentConfig& config, Write write) {
  // Validation and text building both come before write. When either fails, the file is neither
  // touched nor created.
  VI_TRY(validate_config(config));
  VI_ASSIGN(text, config_text(config));
  // Only write failures get the path. Validation and encoding errors are returned as they are.
  if (Result<void> written = write(text); !written) {
    return fail(written.error().context("write " + path_to_text(path)));
  }
  return {};
}

}  // namespace

Result<AgentConfig> load_config(const std::filesystem::path& path) {
  return parse_config_file(platform::read_file(path), path);
}

Result<void> save_config(const std::filesystem::path& path, const AgentConfig& config) {
  return save_config_with(path, config, [&](std::string_view text) { return platform::write_atomic(path, text); });
}

Result<AgentConfig> load_config_in(const platform::HeldFolder& data_dir) {
  // The same name is opened relative to the held folder, and is joined to data_dir.path() only so
  // that messages show a full path.
  const std::filesystem::path name = config_path({});
  return parse_config_file(platform::read_file_in(data_dir, name), data_dir.path() / name);
}

Result<void> save_config_in(const platform::HeldFolder& data_dir, const AgentConfig& config) {
  const std::filesystem::path name = config_path({});
  return save_config_with(data_dir.path() / name, config,
                          [&](std::string_view text) { return platform::write_atomic_in(data_dir, name, text); });
}

Result<void> validate_config(const AgentConfig& config) {
  if (!config.server.starts_with("https://") && !is_loopback_http(config.server)) {
    return fail("server must be an https:// address (got " + quoted_form(config.server) + ")");
  }
  // The intervals are checked before the watches, so when several rules break, the interval
  // message is the one returned.
  for (std::uint64_t interval : {config.settle_secs, config.rescan_secs, config.poll_secs, config.heartbeat_secs}) {
    if (interval < 1) return fail("settle, rescan, poll and heartbeat intervals must be at least 1 second");
  }
  // A relative folder would be resolved against whatever folder the agent
  // runs in: "/" for a service on Linux, the system folder on Windows.
  for (const WatchConfig& watch : config.watches) {
    // Absoluteness follows the host platform's rule, so one settings file can pass on one system
    // and fail on another.
    if (!platform::is_absolute_path(watch.folder)) {
      return fail("watch folder " + quoted_form(path_to_text(watch.folder)) + " must be an absolute path");
    }
  }
  return {};
}

Result<std::string> config_text(const AgentConfig& config) {
  // OrderedValue keeps insertion order, and that order makes the key order of the file. Keys that
  // were unknown on load are not stored in AgentConfig, so a save drops them.
  json::OrderedValue out = json::OrderedValue::object();
  out["server"] = config.server;
  json::OrderedValue watches = json::OrderedValue::array();
  for (const WatchConfig& watch : config.watches) {
    // Returns early at the first folder that is not valid Unicode, and nothing is dumped.
    VI_ASSIGN(w, watch_json<json::OrderedValue>(watch));
    watches.push_back(std::move(w));
  }
  out["watches"] = std::move(watches);
  out["settle_secs"] = config.settle_secs;
  out["rescan_secs"] = config.rescan_secs;
  out["poll_secs"] = config.poll_secs;
  out["heartbeat_secs"] = config.heartbeat_secs;
  out["max_single_put"] = config.max_single_put;
  // An absent instrument is written as null, so the key is always present.
  out["instrument"] = config.instrument ? instrument_config_json(*config.instrument) : json::OrderedValue(nullptr);
  return json::dump_pretty(out);
}

Result<json::Value> watches_value(const std::vector<WatchConfig>& watches) {
  // json::Value sorts keys itself, so the order of the keys set in watch_json does not matter
  // here.
  json::Value out = json::Value::array();
  for (const WatchConfig& watch : watches) {
    VI_ASSIGN(w, watch_json<json::Value>(watch));
    out.push_back(std::move(w));
  }
  return out;
}

void add_or_replace_watch(AgentConfig& config, WatchConfig watch) {
  for (WatchConfig& existing : config.watches) {
    // Only the first match is replaced. Later watches for the same folder stay as they are.
    if (same_folder(existing.folder, watch.folder)) {
      // The stored spelling wins over the given one, because the header says queue rows are keyed
      // by that text.
      watch.folder = std::move(existing.folder);
      existing = std::move(watch);
      return;
    }
  }
  config.watches.push_back(std::move(watch));
}

std::string normalise_folder(const std::filesystem::path& folder, platform::PathStyle style) {
  std::string text = path_to_text(folder);
  if (style == platform::PathStyle::Windows) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Example: "\\Server\Share\" becomes "//Server/Share/", then "//Server/Share", then
  // "//server/share".
  return style == platform::PathStyle::Windows ? to_lower(text) : text;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b, platform::PathStyle style) {
  return normalise_folder(a, style) == normalise_folder(b, style);
}

}  // namespace vi
