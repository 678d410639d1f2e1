#include "main/service_commands.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/arg_quote.h"

#include "agent/life.h"
#include "base/text.h"
#include "main/agent_logging.h"
#include "main/native_text.h"
#include "main/setup_commands.h"
#include "platform/env.h"
#include "platform/process.h"
#include "service/service_control.h"
#include "service/service_install.h"
#include "service/service_state.h"
#include "settings/data_dir.h"

namespace vi {

namespace {

// The option that later commands need to reach the service's data folder:
// none when it is the one they take by default.
std::string data_dir_option(const std::filesystem::path& folder) {
  const Result<std::filesystem::path> usual = make_absolute(default_data_dir());
  if (usual && *usual == folder) return "";
  const std::string text = path_to_text(folder);
  if (platform::host_is_windows()) return " --data-dir " + escape_controls(quote_windows_arg(text));
  // A POSIX shell takes a single-quoted word as it is, but for the quote.
  const bool plain = std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("/._-+:,=@%").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return " --data-dir " + text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return " --data-dir " + escape_controls(quoted + "'");
}

}  // namespace

AgentEntry service_agent() { return run_agent; }

Result<void> cmd_service_run(const std::filesystem::path& data_dir, platform::ServiceManager& services) {
  start_agent_logging(data_dir, false);
  return start_service_dispatcher(data_dir, services, service_agent());
}

Result<void> cmd_service_install(const Install& args, const std::filesystem::path& data_dir, Output& out,
                                 platform::ServiceManager& services) {
  std::optional<std::string> password;
  if (args.password_env) {
    std::optional<platform::NativeString> native = platform::env_native(*args.password_env);
    std::string value = native ? arg_from_native(*native) : std::string();
    if (!native || !is_valid_utf8(value)) return fail("environment variable " + *args.password_env + " is not set");
    password = std::move(value);
  }
  // The service runs in another working folder (System32, or /): a relative
  // folder would name another folder there than the one secured here.
  VI_ASSIGN(folder, make_absolute(data_dir));
  VI_ASSIGN(exe, platform::current_executable());
  VI_ASSIGN(config,
            install_service(services, ServiceInstallOptions{exe, folder, args.account, password, args.server, args.enroll}));
  if (!args.no_start) {
    VI_TRY(start_service(services));
  }
  out.print(std::string("Service installed") + (args.no_start ? "" : " and started") + ".\n");
  if (config.watches.empty()) {
    out.print("Add the export folder: vestrana-instrument watch add <folder>" + data_dir_option(folder) + "\n");
  }
  return {};
}

Result<void> cmd_service_uninstall(const std::filesystem::path& data_dir, Output& out,
                                   platform::ServiceManager& services) {
  // The service's own data folder, which --data-dir may not have named.
  VI_ASSIGN(used, uninstall_service(services));
  out.print("Service removed. The data folder " + escape_controls(path_to_text(used.value_or(data_dir))) +
            " was kept.\n");
  return {};
}

Result<void> cmd_service_start(platform::ServiceManager& services) { return start_service(services); }

Result<void> cmd_service_stop(platform::ServiceManager& services) { return stop_service(services); }

Result<void> cmd_service_status(Output& out, platform::ServiceManager& services) {
  VI_ASSIGN(state, service_state_text(services));
  out.print(state + "\n");
  return {};
}

}  // namespace vi
