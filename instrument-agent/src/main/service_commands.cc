#include "main/service_commands.h"

#include "agent/enrol.h"
#include "agent/life.h"
#include "api/normalize.h"
#include "base/text.h"
#include "logging/log.h"
#include "main/native_text.h"
#include "main/setup_commands.h"
#include "platform/env.h"
#include "platform/process.h"
#include "service/service_control.h"
#include "service/service_install.h"
#include "service/service_state.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"

namespace vi {

AgentEntry service_agent() { return run_agent; }

Result<void> cmd_service_run(const std::filesystem::path& data_dir, platform::ServiceManager& services) {
  log::init_logging(logs_path(data_dir), false);
  return start_service_dispatcher(data_dir, services, service_agent());
}

Result<void> cmd_service_install(const Install& args, const std::filesystem::path& data_dir, Output& out,
                                 platform::ServiceManager& services) {
  VI_TRY(services.check_account(args.account, args.password_env.has_value()));
  if (args.enroll) VI_TRY(check_enrolment_code(*args.enroll));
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
  const ServiceInstallOptions options{exe, folder, args.account, password};
  // Every refusal before the first change: the account's key folder, then
  // the data folder and config.json, then the manager. The data folder is
  // held from the check on, and every change in it goes through that hold.
  VI_ASSIGN(walked, check_install(options));
  AgentConfig config;
  if (walked.missing.empty()) {
    VI_ASSIGN(loaded, load_config_in(walked.held));
    config = std::move(loaded);
  }
  if (args.server) config.server = normalize_server(*args.server);
  VI_TRY(services.prepare_account(service_account(options)));
  VI_ASSIGN(data, make_data_dirs(std::move(walked), folder));
  VI_TRY(save_config_in(data, config));
  VI_TRY(register_service(services, options, data));
  if (args.enroll) {
    VI_TRY(save_pending_enrolment_in(data, config.server, *args.enroll));
  }
  if (!args.no_start) {
    VI_TRY(start_service(services));
  }
  out.print(std::string("Service installed") + (args.no_start ? "" : " and started") + ".\n");
  if (config.watches.empty()) out.print("Add the export folder: vestrana-instrument watch add <folder>\n");
  return {};
}

Result<void> cmd_service_uninstall(const std::filesystem::path& data_dir, Output& out,
                                   platform::ServiceManager& services) {
  VI_TRY(uninstall_service(services));
  out.print("Service removed. The data folder " + escape_controls(path_to_text(data_dir)) + " was kept.\n");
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
