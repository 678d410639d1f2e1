#include "service/service_install.h"

#include <chrono>

#include "agent/enrol.h"
#include "api/api_client.h"
#include "api/normalize.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/paths.h"
#include "service/service_state.h"
#include "settings/agent_lock.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/reserve.h"
#include "settings/status_file.h"
#include "settings/token.h"
#include "store/queue_store.h"

namespace vi {
namespace {

using namespace std::chrono_literals;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_default_account(std::string_view account) {
  if (account.size() != kDefaultServiceAccount.size()) return false;
  for (std::size_t i = 0; i < account.size(); ++i) {
    if (ascii_lower(account[i]) != ascii_lower(kDefaultServiceAccount[i])) return false;
  }
  return true;
}

// The longest orderly stop: a call in flight runs to its deadline (completing
// a multipart upload has the longest) and the heartbeat then sends once more;
// a minute more for the rest.
std::chrono::seconds stop_timeout() {
  const ApiTimeouts timeouts;
  return std::chrono::duration_cast<std::chrono::seconds>(timeouts.finish + timeouts.standard) + 60s;
}

// --- the agent's own entries in its data folder, in one place: what the
// install hands to the service's account, and all that it accepts in a data
// folder that exists already. A name that the agent or a command begins to
// write there belongs here.

// The folder of the daily logs.
std::string logs_name() { return path_to_text(logs_path({})); }

// Files replaced whole (write_atomic), each beside its temporary sibling.
std::vector<std::filesystem::path> replaced_files() {
  const std::filesystem::path none;
  return {config_path(none), token_path(none), pending_enrolment_path(none), status_path(none)};
}

// Files and folders written in place.
std::vector<std::string> kept_entries() {
  const QueueStoreFiles queue = queue_store_files(queue_path({}));
  return {path_to_text(queue.database), path_to_text(queue.wal), path_to_text(queue.shm), path_to_text(queue.journal),
          logs_name(),                  path_to_text(agent_lock_path({}))};
}

// Short-lived files under names of their own, never handed over: one of these
// prefixes and random lower-case hex digits, or that name's temporary sibling.
// A process that ends in the middle leaves them: the write check of older
// versions, the room an enrolment sets aside for the token and the settings.
std::vector<std::string> short_lived_prefixes() {
  return {".write-check-", reserve_name_prefix(token_path({})), reserve_name_prefix(config_path({}))};
}

// ---

bool is_short_lived(std::string_view key) {
  const std::string sibling_extension = platform::temp_sibling("x").extension().string();
  for (const std::string& prefix : short_lived_prefixes()) {
    if (!key.starts_with(prefix)) continue;
    std::string_view random = key.substr(prefix.size());
    if (random.ends_with(sibling_extension)) random.remove_suffix(sibling_extension.size());
    if (!random.empty() && random.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

// "the data folder {folder}", with its real path where links led elsewhere.
std::string data_folder_words(const std::filesystem::path& folder, const std::filesystem::path& real) {
  std::string shown = path_to_text(folder);
  if (!real.empty() && !platform::same_path(real, folder)) shown += " (really " + path_to_text(real) + ")";
  return "the data folder " + shown;
}

Error refusal(const std::string& subject, const std::string& why) {
  return Error(subject + " " + why + "; give the service a folder of its own");
}

std::string place_words(const platform::WalkedFolder& walked) {
  using platform::FolderPlace;
  switch (walked.place) {
    case FolderPlace::Own:
      break;
    case FolderPlace::Root:
      return "is the root of a drive or file system";
    case FolderPlace::TopLevel:
      return "is a top-level folder of a drive or file system";
    case FolderPlace::SystemTree:
      if (platform::same_path(walked.real, walked.system_top)) return "is a system folder";
      return "lies in the system folder " + path_to_text(walked.system_top);
    case FolderPlace::Profiles:
      return "is the folder of the users' profiles";
    case FolderPlace::ProfileTop:
      return "is a user's profile folder";
  }
  return "";
}

// What lets another account take the folder's place, to follow "the data
// folder {folder}".
std::string open_way_words(const platform::OpenWay& way) {
  const std::string folder = path_to_text(way.folder);
  if (way.outsider) {
    const std::string words = platform::outsider_words(*way.outsider);
    return way.itself ? words : "lies in " + folder + ", which " + words;
  }
  const std::string shared = path_to_text(way.shared);
  if (way.link) return "is reached through " + folder + ", a link directly in " + shared + ", which every account can write";
  if (way.itself) return "lies directly in " + shared + ", which every account can write";
  return "lies in " + folder + ", a folder directly in " + shared + ", which every account can write";
}

}  // namespace

std::vector<std::string> own_data_entries() {
  std::vector<std::string> names;
  for (const std::filesystem::path& replaced : replaced_files()) {
    names.push_back(path_to_text(replaced.filename()));
    names.push_back(path_to_text(platform::temp_sibling(replaced).filename()));
  }
  for (std::string& kept : kept_entries()) names.push_back(std::move(kept));
  return names;
}

bool is_own_data_entry(std::string_view name) {
  const std::string key = data_entry_key(name);
  for (const std::string& own : own_data_entries()) {
    if (key == own) return true;
  }
  return is_short_lived(key);
}

std::vector<std::string> service_launch_args(const std::filesystem::path& data_dir) {
  return {"service-run", "--data-dir", path_to_text(data_dir)};
}

bool is_own_log_name(std::string_view name) {
  // "agent-" date ".log", as the daily log file names its days.
  static constexpr std::string_view kPattern = "agent-dddd-dd-dd.log";
  const std::string key = data_entry_key(name);
  if (key.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (kPattern[i] == 'd' ? key[i] < '0' || key[i] > '9' : key[i] != kPattern[i]) return false;
  }
  return true;
}

Result<platform::WalkedFolder> check_data_folder(const std::filesystem::path& folder, std::string_view account) {
  const std::string named = data_folder_words(folder, {});
  auto walked = platform::walk_to_folder(folder, account);
  if (!walked) {
    const auto* way = walked.error().find<platform::FolderWayRefused>();
    if (way == nullptr) return fail(std::move(walked.error()));
    return fail(refusal(named, way_refused_words(*way)));
  }
  const bool exists = walked->missing.empty();
  const std::string subject = data_folder_words(folder, exists ? walked->real : std::filesystem::path());
  if (std::string where = place_words(*walked); !where.empty()) return fail(refusal(subject, where));
  if (walked->open_way) return fail(refusal(subject, open_way_words(*walked->open_way)));
  if (exists) {
    auto own_name = [](std::string_view name, bool in_logs) {
      return in_logs ? is_own_log_name(name) : is_own_data_entry(name);
    };
    VI_ASSIGN(entry, check_data_entries(walked->held, folder, own_name));
    if (entry) return fail(refusal(subject, "holds " + path_to_text(entry->name) + ", which " + entry->why));
  }
  return walked;
}

std::string service_account(const ServiceInstallOptions& options) {
  return options.account.value_or(std::string(kDefaultServiceAccount));
}

Result<platform::WalkedFolder> check_install(const ServiceInstallOptions& options) {
  if (options.password && is_default_account(service_account(options))) {
    return fail("the virtual service account has no password; drop --password-env");
  }
  return check_data_folder(options.data_dir, service_account(options));
}

Result<AgentConfig> install_service(platform::ServiceManager& manager, const ServiceInstallOptions& options) {
  VI_TRY(manager.check_account(options.account, options.password.has_value()));
  if (options.enroll) VI_TRY(check_enrolment_code(*options.enroll));
  VI_ASSIGN(walked, check_install(options));
  AgentConfig config;
  if (walked.missing.empty()) {
    VI_ASSIGN(loaded, load_config_in(walked.held));
    config = std::move(loaded);
  }
  if (options.server) config.server = normalize_server(*options.server);
  VI_TRY(manager.prepare_account(service_account(options)));
  VI_ASSIGN(data_dir, make_data_dirs(std::move(walked), options.data_dir));
  VI_TRY(save_config_in(data_dir, config));
  VI_TRY(register_service(manager, options, data_dir));
  if (options.enroll) VI_TRY(save_pending_enrolment_in(data_dir, config.server, *options.enroll));
  return config;
}

Result<void> register_service(platform::ServiceManager& manager, const ServiceInstallOptions& options,
                              const platform::HeldFolder& data_dir) {
  const std::string account = service_account(options);

  platform::ServiceDefinition definition{
      .name = std::string(kServiceName),
      .display_name = std::string(kServiceDisplayName),
      .description = std::string(kServiceDescription),
      .program = options.exe,
      .args = service_launch_args(options.data_dir),
      .account = account,
      .password = options.password,
      .restart_delays = {60s, 60s, 300s},
      .failure_reset = 24h,
      .stop_timeout = stop_timeout(),
  };
  if (auto created = manager.create_service(definition); !created) {
    const Error& e = created.error();
    if (e.find<platform::ManagerNotOpened>() != nullptr) {
      return fail(std::string(platform::manager_not_opened_text(platform::host_words())) + ": " + e.message());
    }
    if (const auto* refused = e.find<platform::ServiceNotCreated>()) {
      return fail("create the service: " + e.message() +
                  (refused->exists ? "; a service of this name is installed already: remove it first with "
                                     "`vestrana-instrument service uninstall`"
                                   : ""));
    }
    return created;
  }
  if (auto secured = manager.secure_data_dir(data_dir, account, own_data_entries()); !secured) {
    if (const auto* failed = secured.error().find<platform::DataDirNotSecured>()) {
      return fail("service created, but setting the data folder's permissions failed: " + failed->detail);
    }
    return secured;
  }
  return {};
}

}  // namespace vi
