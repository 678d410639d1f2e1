#include "main/setup_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/enrol.h"
#include "agent/filter.h"
#include "agent/walk.h"
#include "agent/watch.h"
#include "api/normalize.h"
#include "base/text.h"
#include "platform/current_dir.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
#include "platform/file_id.h"
#include "platform/paths.h"
#include "platform/reached_folder.h"
#include "platform/trust.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"

namespace vi {
namespace {

// The first steps of watch add and remove: the settings, then the folder
// made absolute.
Result<std::pair<AgentConfig, std::filesystem::path>> settings_and_folder(const std::filesystem::path& data_dir,
                                                                          const std::filesystem::path& folder) {
  VI_ASSIGN(settings, load_config(config_path(data_dir)));
  VI_ASSIGN(absolute, make_absolute(folder));
  return std::pair{std::move(settings), std::move(absolute)};
}

// Where `folder` (absolute) stands in the watches: the watch of the same
// folder by its text, else, when both exist, by identity; none for a new one.
std::optional<std::size_t> earlier_watch(const AgentConfig& settings, const std::filesystem::path& folder,
                                         const std::optional<platform::FileId>& id) {
  for (std::size_t i = 0; i < settings.watches.size(); ++i) {
    if (same_folder(settings.watches[i].folder, folder)) return i;
  }
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < settings.watches.size(); ++i) {
    Result<platform::FileId> stored = platform::file_id(settings.watches[i].folder);
    if (stored && *stored == *id) return i;
  }
  return std::nullopt;
}

// Puts `watch` at `at`, keeping the folder text stored there (queue rows are
// keyed by it), or after the others.
void put_watch(AgentConfig& settings, WatchConfig watch, std::optional<std::size_t> at) {
  if (!at) {
    settings.watches.push_back(std::move(watch));
    return;
  }
  watch.folder = std::move(settings.watches[*at].folder);
  settings.watches[*at] = std::move(watch);
}

bool lies_in_data_dir(const std::filesystem::path& folder, const std::filesystem::path& data_dir) {
  Result<platform::FileId> data = platform::file_id(data_dir);
  return data && platform::lies_in(folder, *data);
}

// A folder on the console: a control character in its name must neither
// split the line nor steer the terminal.
std::string shown_folder(const std::filesystem::path& folder) { return escape_controls(path_to_text(folder)); }

// The options of `now` that differ from those of `before`, by their names on
// the console.
std::vector<std::string_view> changed_options(const WatchConfig& before, const WatchConfig& now) {
  std::vector<std::string_view> changed;
  if (before.remote_prefix != now.remote_prefix) changed.push_back("remote prefix");
  if (before.recursive != now.recursive) changed.push_back("subfolders");
  if (before.mode != now.mode) changed.push_back("mode");
  if (before.include != now.include) changed.push_back("include patterns");
  if (before.exclude != now.exclude) changed.push_back("exclude patterns");
  if (before.settle_secs != now.settle_secs) changed.push_back("settle time");
  return changed;
}

}  // namespace

Result<std::filesystem::path> make_absolute(std::filesystem::path path) {
  path = platform::system_form(path);
  if (platform::is_absolute_path(path)) return platform::normal_path(path);
  VI_ASSIGN(cwd, platform::current_dir());
  return platform::normal_path(cwd / path);
}

std::string_view effective_mode_name(const WatchConfig& watch) {
  return effective_mode(watch) == WatchMode::Poll ? "Poll" : "Events";
}

Result<void> cmd_enroll(const Enroll& args, const std::filesystem::path& data_dir, Output& out) {
  VI_TRY(check_enrolment_code(args.code));  // before anything is saved, with --defer too
  VI_TRY(ensure_data_dirs(data_dir));
  VI_ASSIGN(settings, load_config(config_path(data_dir)));
  const std::string server = args.server ? *args.server : settings.server;
  for (const std::filesystem::path& folder : args.watch) {
    VI_ASSIGN(absolute, make_absolute(folder));
    WatchConfig watch;  // recursive, Auto, no patterns, prefix or settle time
    const Result<platform::FileId> id = platform::file_id(absolute);
    const std::optional<std::size_t> at = earlier_watch(settings, absolute, id ? std::optional(*id) : std::nullopt);
    watch.folder = std::move(absolute);
    put_watch(settings, std::move(watch), at);
  }
  // Without --defer the exchange stores the server, once it has succeeded.
  if (args.defer) settings.server = normalize_server(server);
  VI_TRY(save_config(config_path(data_dir), settings));

  if (args.defer) {
    VI_TRY(save_pending_enrolment(data_dir, server, args.code));
    out.print("Code saved; the service exchanges it when it next starts (within 15 minutes of creating the code).\n");
    return {};
  }
  VI_ASSIGN(instrument, enrol(data_dir, server, args.code));
  out.print("Enrolled as " + escape_controls(instrument.name.value_or("instrument")) + ".\n");
  VI_ASSIGN(reloaded, load_config(config_path(data_dir)));
  if (reloaded.watches.empty()) out.print("Next: vestrana-instrument watch add <export folder>\n");
  return {};
}

Result<void> cmd_unenroll(const std::filesystem::path& data_dir, Output& out) {
  VI_TRY(delete_token(token_path(data_dir)));
  out.print("Token removed from this PC. Revoke the instrument in Vestrana Settings > Instruments as well.\n");
  return {};
}

Result<void> cmd_watch_add(const WatchAdd& args, const std::filesystem::path& data_dir, Output& out) {
  VI_ASSIGN(loaded, settings_and_folder(data_dir, args.folder));
  auto& [settings, absolute] = loaded;
  const std::string shown = path_to_text(absolute);
  // Reached as the agent reaches it: a link that another account put on the
  // way would keep the agent from reading it, so say so now.
  auto held = platform::reach_folder(absolute, platform::trusted_accounts());
  if (!held && platform::link_of_another(held.error())) return fail(held.error().message());
  // Seeing the folder is not enough: the agent lists it, so this account
  // must be able to (a folder that only another account may read is seen,
  // but never watched).
  if (!held || !platform::DirListing::open(*held)) return fail(shown + " is not a folder this account can see");
  // Both made absolute and lexically normal, names compared as the file
  // system compares them: a relative data folder or another letter case on
  // Windows does not let a watch into the data folder. Then by identity: a
  // link on the way to either folder, or an 8.3 short name, is another
  // spelling that text cannot tell.
  if (platform::is_same_or_inside(absolute, data_dir) || lies_in_data_dir(absolute, data_dir)) {
    return fail(shown + " is inside the agent's data folder");
  }

  // The folder of the token's key (Linux) is the agent's own as well, by
  // name and by identity.
  if (const std::optional<std::filesystem::path> key = token_key_folder()) {
    const Result<platform::FileId> key_id = platform::file_id(*key);
    if (platform::is_same_or_inside(absolute, *key) || (key_id && platform::lies_in(absolute, *key_id))) {
      return fail(shown + " is inside the folder of the agent's key");
    }
  }

  if (args.remote_prefix) {
    if (std::optional<std::string> refusal = remote_prefix_refusal(*args.remote_prefix)) return fail(*refusal);
  }
  WatchConfig watch{
      .folder = absolute,
      .remote_prefix = args.remote_prefix,
      .recursive = !args.no_recursive,
      .mode = args.poll ? WatchMode::Poll : args.events ? WatchMode::Events : WatchMode::Auto,
      .include = args.include,
      .exclude = args.exclude,
      .settle_secs = args.settle_secs,
  };
  // The watch that this one replaces, whole: an option left out takes its
  // default, so a second `watch add` without --remote-prefix drops the
  // prefix, and later files land in another server folder. Say so.
  const std::optional<std::size_t> at = earlier_watch(settings, absolute, held->id());
  const std::optional<WatchConfig> earlier = at ? std::optional(settings.watches[*at]) : std::nullopt;
  put_watch(settings, watch, at);
  VI_TRY(save_config(config_path(data_dir), settings));

  // A replaced watch kept its folder text: name the folder as stored.
  const WatchConfig& stored = at ? settings.watches[*at] : settings.watches.back();
  if (earlier) {
    const std::vector<std::string_view> changed = changed_options(*earlier, watch);
    out.print(fmt::format("Replaced the earlier watch of {} ({}).\n", shown_folder(stored.folder),
                          changed.empty() ? std::string("no option changed")
                                          : fmt::format("changed: {}", fmt::join(changed, ", "))));
  }
  out.print(fmt::format("Watching {} ({}). A running agent picks this up within a few seconds.\n",
                        shown_folder(stored.folder), effective_mode_name(stored)));
  return {};
}

Result<void> cmd_watch_remove(const Remove& args, const std::filesystem::path& data_dir, Output& out) {
  VI_ASSIGN(loaded, settings_and_folder(data_dir, args.folder));
  auto& [settings, absolute] = loaded;
  const std::string shown = path_to_text(absolute);
  const std::size_t removed =
      std::erase_if(settings.watches, [&](const WatchConfig& w) { return same_folder(w.folder, absolute); });
  if (removed == 0) return fail(shown + " is not being watched");
  VI_TRY(save_config(config_path(data_dir), settings));
  out.print("Stopped watching " + shown_folder(absolute) + ".\n");
  return {};
}

Result<void> cmd_watch_list(const std::filesystem::path& data_dir, Output& out) {
  VI_ASSIGN(settings, load_config(config_path(data_dir)));
  if (settings.watches.empty()) {
    out.print("No folders. Add one: vestrana-instrument watch add <folder>\n");
    return {};
  }
  for (const WatchConfig& watch : settings.watches) {
    std::uint64_t settle = watch.settle_secs.value_or(settings.settle_secs);
    if (settle == 0) settle = 1;
    std::string into = watch.remote_prefix ? "  into=" + escape_controls(*watch.remote_prefix) : "";
    std::string include =
        watch.include.empty() ? "" : "  include=" + escape_controls(fmt::format("{}", fmt::join(watch.include, ",")));
    // The agent leaves out a watch whose prefix breaks the rule (only a hand
    // edit of config.json gives it one): say so where it is listed.
    const std::optional<std::string> refusal =
        watch.remote_prefix ? remote_prefix_refusal(*watch.remote_prefix) : std::nullopt;
    const std::string left_out = refusal ? "  not watched: " + escape_controls(*refusal) : "";
    out.print(fmt::format("{}  mode={}  recursive={}  settle={}s{}{}{}\n", shown_folder(watch.folder),
                          effective_mode_name(watch), watch.recursive ? "true" : "false", settle, into, include,
                          left_out));
  }
  return {};
}

}  // namespace vi
