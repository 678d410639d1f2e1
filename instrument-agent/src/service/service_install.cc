#include "service/service_install.h"

#include <chrono>

#include "api/api_client.h"
#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/paths.h"
#include "service/service_state.h"
#include "settings/agent_lock.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/reserve.h"
#include "settings/token.h"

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

// Files replaced whole (write_atomic), each beside its temporary sibling.
std::vector<std::filesystem::path> replaced_files() {
  const std::filesystem::path none;
  return {config_path(none), token_path(none), pending_enrolment_path(none), none / "status.json"};
}

// Files and folders written in place.
std::vector<std::string> kept_entries() {
  return {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm", "queue.sqlite-journal", "logs",
          path_to_text(agent_lock_path({}).filename())};
}

// Short-lived files under names of their own, never handed over: one of these
// prefixes and random lower-case hex digits, or that name's temporary sibling.
// A process that ends in the middle leaves them: the write check of older
// versions, the room an enrolment sets aside for the token and the settings.
std::vector<std::string> short_lived_prefixes() {
  return {".write-check-", reserve_name_prefix(token_path({})), reserve_name_prefix(config_path({}))};
}

// ---

// Compared as the file system compares names: without regard to (ASCII)
// case on Windows, where "Config.json" is the agent's config.json.
std::string name_key(std::string_view name) {
  std::string key(name);
  if (platform::native_path_style() == platform::PathStyle::Windows) {
    for (char& c : key) c = ascii_lower(c);
  }
  return key;
}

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

// The first name in byte order of what `folder` holds besides the agent's
// own entries; none when it holds nothing else or is not a folder (yet).
Result<std::optional<std::string>> first_foreign_entry(const std::filesystem::path& folder) {
  const std::string shown = path_to_text(folder);
  auto info = platform::file_info(folder);
  if (!info) return fail(info.error().context("read " + shown));
  if (!*info || !(*info)->is_folder) return std::optional<std::string>();
  auto listing = platform::DirListing::open(folder);
  if (!listing) return fail(listing.error().context("read " + shown));
  std::optional<std::string> first;
  for (;;) {
    auto name = listing->next();
    if (!name) return fail(name.error().context("read " + shown));
    if (!*name) return first;
    std::string text = native_to_text(**name);
    if (!is_own_data_entry(text) && (!first || text < *first)) first = std::move(text);
  }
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
  const std::string key = name_key(name);
  for (const std::string& own : own_data_entries()) {
    if (key == own) return true;
  }
  return is_short_lived(key);
}

std::vector<std::string> service_launch_args(const std::filesystem::path& data_dir) {
  return {"service-run", "--data-dir", path_to_text(data_dir)};
}

bool is_root_folder(const std::filesystem::path& folder, platform::PathStyle style) {
  return platform::split_path(path_to_text(folder), style).names.empty();
}

bool is_system_folder(const std::filesystem::path& folder, platform::PathStyle style) {
  if (is_root_folder(folder, style)) return true;
  if (style != platform::PathStyle::Posix) return false;
  static constexpr std::string_view kSystemFolders[] = {
      "/bin", "/boot", "/dev",  "/etc", "/home", "/lib", "/lib64", "/opt",    "/proc",
      "/root", "/run", "/sbin", "/srv", "/sys",  "/tmp", "/usr",   "/var",    "/var/lib",
  };
  // Compared by their names: "//etc/" is /etc as well.
  const platform::PathParts<char> parts = platform::split_path(path_to_text(folder), platform::PathStyle::Posix);
  if (!parts.has_root) return false;
  for (std::string_view system : kSystemFolders) {
    if (platform::split_path(system, platform::PathStyle::Posix).names == parts.names) return true;
  }
  return false;
}

Result<void> check_data_folder(const std::filesystem::path& folder) {
  const std::filesystem::path real = platform::resolved_path(folder);
  if (is_system_folder(real)) {
    std::string shown = path_to_text(folder);
    if (!platform::same_path(real, folder)) shown += " (really " + path_to_text(real) + ")";
    const char* what = is_root_folder(real) ? "the root of a drive or file system" : "a system folder";
    return fail("the data folder " + shown + " is " + what + "; give the service a folder of its own");
  }
  VI_ASSIGN(foreign, first_foreign_entry(folder));
  if (foreign) {
    return fail("the data folder " + path_to_text(folder) + " holds " + *foreign +
                ", which is not the agent's; give the service a folder of its own");
  }
  return {};
}

Result<void> check_install(const ServiceInstallOptions& options) {
  if (options.password && is_default_account(options.account.value_or(std::string(kDefaultServiceAccount)))) {
    return fail("the virtual service account has no password; drop --password-env");
  }
  return check_data_folder(options.data_dir);
}

Result<void> install_service(platform::ServiceManager& manager, const ServiceInstallOptions& options) {
  VI_TRY(manager.check_account(options.account, options.password.has_value()));
  VI_TRY(check_install(options));
  const std::string account = options.account.value_or(std::string(kDefaultServiceAccount));
  VI_TRY(manager.prepare_account(account));
  VI_TRY(ensure_data_dirs(options.data_dir));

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
    if (e.find<platform::ServiceNotCreated>() != nullptr) return fail("create the service: " + e.message());
    return created;
  }
  if (auto secured = manager.secure_data_dir(options.data_dir, account, own_data_entries()); !secured) {
    if (const auto* failed = secured.error().find<platform::DataDirNotSecured>()) {
      return fail("service created, but setting the data folder's permissions failed: " + failed->detail);
    }
    return secured;
  }
  return {};
}

}  // namespace vi
