#include "service/service_install.h"

#include <chrono>

#include "api/api_client.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/paths.h"
#include "service/service_state.h"
#include "settings/agent_lock.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"

namespace vi {
namespace {

using namespace std::chrono_literals;

bool is_default_account(std::string_view account) {
  if (account.size() != kDefaultServiceAccount.size()) return false;
  for (std::size_t i = 0; i < account.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(account[i]) != lower(kDefaultServiceAccount[i])) return false;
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

// The agent's own files and folders in the data folder, each written by the
// agent or a command, and the temporary siblings of those replaced whole:
// the service's account must be able to write them all.
std::vector<std::string> own_names(const std::filesystem::path& data_dir) {
  std::vector<std::string> names;
  for (const std::filesystem::path& replaced :
       {config_path(data_dir), token_path(data_dir), pending_enrolment_path(data_dir), data_dir / "status.json"}) {
    names.push_back(path_to_text(replaced.filename()));
    names.push_back(path_to_text(platform::temp_sibling(replaced).filename()));
  }
  for (const char* name : {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm", "queue.sqlite-journal", "logs"}) {
    names.emplace_back(name);
  }
  names.push_back(path_to_text(agent_lock_path(data_dir).filename()));
  return names;
}

}  // namespace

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
  if (!is_system_folder(real)) return {};
  std::string shown = path_to_text(folder);
  if (!platform::same_path(real, folder)) shown += " (really " + path_to_text(real) + ")";
  const char* what = is_root_folder(real) ? "the root of a drive or file system" : "a system folder";
  return fail("the data folder " + shown + " is " + what + "; give the service a folder of its own");
}

Result<void> install_service(platform::ServiceManager& manager, const ServiceInstallOptions& options) {
  VI_TRY(manager.check_account(options.account, options.password.has_value()));
  const std::string account = options.account.value_or(std::string(kDefaultServiceAccount));
  if (options.password && is_default_account(account)) {
    return fail("the virtual service account has no password; drop --password-env");
  }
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
  if (auto secured = manager.secure_data_dir(options.data_dir, account, own_names(options.data_dir)); !secured) {
    if (const auto* failed = secured.error().find<platform::DataDirNotSecured>()) {
      return fail("service created, but setting the data folder's permissions failed: " + failed->detail);
    }
    return secured;
  }
  return {};
}

}  // namespace vi
