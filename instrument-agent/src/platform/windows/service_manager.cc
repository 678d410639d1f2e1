#include "platform/service_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/service_text.h"
#include "platform/windows/held.h"
#include "platform/windows/listing.h"
#include "platform/windows/sc_handle.h"
#include "platform/windows/service_manager_win.h"
#include "platform/windows/trust.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

Error winapi_error(DWORD code) { return os_error(static_cast<int>(code)).context(std::string(kWinapiErrorText)); }

template <class P>
Error winapi_error_with(P payload) {
  return Error::with_payload(std::string(kWinapiErrorText), std::move(payload));
}

std::wstring wide(std::string_view text) {
  std::u16string u16 = utf8_to_utf16(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text) {
  std::wstring_view w(text);
  return utf16_to_utf8(std::u16string(w.begin(), w.end()));
}

class WindowsOpenedService final : public OpenedService {
 public:
  explicit WindowsOpenedService(SC_HANDLE h) : handle_(h) {}

  Result<std::uint32_t> query_state() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    return static_cast<std::uint32_t>(status.dwCurrentState);
  }

  Result<void> start() override {
    if (!StartServiceW(handle_.get(), 0, nullptr)) return std::unexpected(winapi_error(GetLastError()));
    return {};
  }

  Result<void> send_stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    return {};
  }

  Result<void> remove() override {
    if (!DeleteService(handle_.get())) return std::unexpected(winapi_error(GetLastError()));
    return {};
  }

  std::optional<std::filesystem::path> data_dir() override {
    DWORD needed = 0;
    (void)QueryServiceConfigW(handle_.get(), nullptr, 0, &needed);  // the size only
    if (needed == 0) return std::nullopt;
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(handle_.get(), config, needed, &needed) || config->lpBinaryPathName == nullptr) {
      return std::nullopt;
    }
    const std::optional<std::string> folder = data_dir_arg(windows_command_words(narrow(config->lpBinaryPathName)));
    if (!folder) return std::nullopt;
    return path_from_text(*folder);
  }

 private:
  ScHandle handle_;
};

// --- the service's own process ---------------------------------------------------------

// The dispatcher's entry has no context: the service main that run_dispatcher
// was given waits here, one dispatcher per process.
struct Dispatch {
  ServiceMain main;
  std::mutex mutex;
  std::condition_variable done;
  bool started = false;
  bool finished = false;
};
std::atomic<Dispatch*> g_dispatch{nullptr};

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  Dispatch* d = g_dispatch.load();
  if (d == nullptr) return;
  {
    std::lock_guard lock(d->mutex);
    d->started = true;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  try {
    d->main(std::move(args));
  } catch (...) {
    // Nothing may leave a thread of the system's; the service main reports
    // its own failures.
  }
  {
    std::lock_guard lock(d->mutex);
    d->finished = true;
  }
  d->done.notify_all();
}

DWORD WINAPI control_handler_entry(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  return (*static_cast<ControlHandler*>(context))(control);
}

Error not_secured(std::string detail) {
  Error e(detail);
  return Error::with_payload(e.chain(), DataDirNotSecured(std::move(detail)));
}

// The names in the folder open as `dir` (shown as `shown`), by the system's
// one listing.
Result<std::vector<std::wstring>> names_in(HANDLE dir, const std::filesystem::path& shown) {
  auto listing = list_folder(dir);
  if (!listing) return fail(not_secured(listing.error().context("read " + path_to_text(shown)).chain()));
  auto names = listing->rest();
  if (!names) return fail(not_secured(names.error().context("read " + path_to_text(shown)).chain()));
  return std::move(*names);
}

Error link_below(const std::filesystem::path& path) {
  return not_secured(path_to_text(path) + " is a link or junction");
}

// Holds every entry of the folder open as `dir` (shown as `folder`), and of
// its subfolders down to `depth` levels, as open_held_in does, into `held`:
// each opened relative to the handle of its folder by the name as listed,
// so that what is held is what was listed and checked.
Result<void> hold_entries(HANDLE dir, const std::filesystem::path& folder, int depth, std::vector<Handle>& held) {
  VI_ASSIGN(names, names_in(dir, folder));
  for (const std::wstring& name : names) {
    const std::filesystem::path path = folder / name;
    auto h = open_held_in(dir, name);
    if (!h) return fail(not_secured(h.error().context("open " + path_to_text(path)).chain()));
    auto info = held_info(h->get());
    if (!info) return fail(not_secured(info.error().context("open " + path_to_text(path)).chain()));
    if ((info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(link_below(path));
    const HANDLE entry = h->get();
    held.push_back(std::move(*h));
    if ((info->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && depth > 1) {
      VI_TRY(hold_entries(entry, path, depth - 1, held));
    }
  }
  return {};
}

// Fails when anything below the folder open as `dir` (shown as `folder`), at
// any depth, is a reparse point; each entry is looked at relative to the
// handle of its folder, as hold_entries holds them.
Result<void> no_reparse_point_below(HANDLE dir, const std::filesystem::path& folder) {
  VI_ASSIGN(names, names_in(dir, folder));
  for (const std::wstring& name : names) {
    const std::filesystem::path path = folder / name;
    auto h = open_entry_in(dir, name, FILE_READ_ATTRIBUTES);
    if (!h) return fail(not_secured(h.error().context("open " + path_to_text(path)).chain()));
    auto info = held_info(h->get());
    if (!info) return fail(not_secured(info.error().context("open " + path_to_text(path)).chain()));
    if ((info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(link_below(path));
    if ((info->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) VI_TRY(no_reparse_point_below(h->get(), path));
  }
  return {};
}

Result<void> still_the_checked_folder(const HeldFolder& folder) {
  auto named = folder.still_named();
  if (!named) return fail(not_secured(named.error().context("open " + path_to_text(folder.path())).chain()));
  if (!*named) return fail(not_secured(path_to_text(folder.path()) + " no longer names the folder that was checked"));
  return {};
}

// Gives the held folder `folder` the protected rule list of a folder of the
// service's own (platform/windows/trust.h PrivateRules: full control for
// SYSTEM and the Administrators, modify for `account`, handed down to all
// below), whole: every other rule goes, explicit ones included, which the
// permission runs' grants would leave. Set through the held handle, on the
// folder alone (what lies below gets the rules from the recursive run).
Result<void> set_private_rules(const HeldFolder& folder, std::string_view account) {
  const auto failed = [&](const Error& why) {
    return not_secured(why.context("set the access rules of " + path_to_text(folder.path())).chain());
  };
  auto rules = PrivateRules::make(account_sid(account), PrivateRules::Rights::Modify);
  if (!rules) return fail(failed(rules.error()));
  Handle h(ReOpenFile(folder.impl().handle(), WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid()) return fail(failed(last_os_error()));
  if (!SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               rules->descriptor())) {
    return fail(failed(last_os_error()));
  }
  return {};
}

class WindowsServiceManager final : public ServiceManager {
 public:
  explicit WindowsServiceManager(ToolRunner run_tool) : run_tool_(std::move(run_tool)) {}

  Result<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t access) override {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return std::unexpected(winapi_error(GetLastError()));
    SC_HANDLE service = OpenServiceW(manager.get(), wide(name).c_str(), access);
    if (service == nullptr) {
      return std::unexpected(winapi_error_with(ServiceNotOpened(static_cast<int>(GetLastError()))));
    }
    return std::make_unique<WindowsOpenedService>(service);
  }

  Result<void> create_service(const ServiceDefinition& d) override {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (manager.get() == nullptr) return std::unexpected(winapi_error_with(ManagerNotOpened()));

    std::wstring command_line = wide(windows_command_line(path_to_text(d.program), d.args));
    std::wstring password = d.password ? wide(*d.password) : std::wstring();
    SC_HANDLE created =
        CreateServiceW(manager.get(), wide(d.name).c_str(), wide(d.display_name).c_str(),
                       SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr, nullptr,
                       wide(d.account).c_str(), d.password ? password.c_str() : nullptr);
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    if (created == nullptr) {
      const DWORD code = GetLastError();
      return std::unexpected(
          winapi_error_with(ServiceNotCreated(code == ERROR_SERVICE_EXISTS || code == ERROR_DUPLICATE_SERVICE_NAME)));
    }
    ScHandle service(created);

    std::wstring description = wide(d.description);
    SERVICE_DESCRIPTIONW description_info{description.data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description_info)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    std::vector<SC_ACTION> actions;
    for (auto delay : d.restart_delays) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    SERVICE_FAILURE_ACTIONSW failure_actions{};
    failure_actions.dwResetPeriod = static_cast<DWORD>(d.failure_reset.count());
    failure_actions.cActions = static_cast<DWORD>(actions.size());
    failure_actions.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure_actions)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    SERVICE_FAILURE_ACTIONS_FLAG non_crash{TRUE};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &non_crash)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    return {};
  }

  Result<void> secure_data_dir(const HeldFolder& data_dir, std::string_view account,
                               const std::vector<std::string>& /*own: everything below is reset*/) override {
    const std::filesystem::path& path = data_dir.path();
    // By its full path: an elevated command must not run an icacls.exe that
    // lies in the working folder or beside the program.
    VI_ASSIGN(folder, system_folder());
    const std::filesystem::path tool = folder / L"icacls.exe";
    // The tool takes a path: the folders on the way are held, so the path
    // still names the held folder, and so are its entries, two levels down,
    // so that none of them becomes a junction while the tool runs.
    std::vector<Handle> entries;
    VI_TRY(hold_entries(data_dir.impl().handle(), path, 2, entries));
    // The runs replace the grants of the three accounts but keep any other
    // explicit rule (a Users (W) that someone added): the folder gets its
    // whole rule list first, and the runs then hand it down.
    VI_TRY(set_private_rules(data_dir, account));
    const auto runs = data_dir_acl_args(path_to_text(path), account);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      VI_TRY(still_the_checked_folder(data_dir));
      // The second run goes down the whole tree (/T): never through a reparse point.
      if (i > 0) VI_TRY(no_reparse_point_below(data_dir.impl().handle(), path));
      VI_ASSIGN(run, run_tool_(tool, runs[i]));
      if (run.exit_code != 0) {
        std::string detail = repair_utf8(run.out) + repair_utf8(run.err);
        return std::unexpected(Error::with_payload(detail, DataDirNotSecured(detail)));
      }
    }
    return {};
  }

  Result<void> check_account(const std::optional<std::string>&, bool) override { return {}; }

  // DPAPI keeps the key with the account's profile.
  Result<void> prepare_account(std::string_view) override { return {}; }

  Result<void> run_dispatcher(std::string_view name, ServiceMain service_main) override {
    Dispatch dispatch;
    dispatch.main = std::move(service_main);
    Dispatch* expected = nullptr;
    if (!g_dispatch.compare_exchange_strong(expected, &dispatch)) {
      return std::unexpected(winapi_error(ERROR_SERVICE_ALREADY_RUNNING));
    }
    std::wstring wide_name = wide(name);
    SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), service_main_entry}, {nullptr, nullptr}};
    BOOL dispatched = StartServiceCtrlDispatcherW(table);
    {
      // The dispatcher returns once Stopped is reported; the service main
      // may still be finishing, and it uses what this call was given.
      std::unique_lock lock(dispatch.mutex);
      dispatch.done.wait(lock, [&] { return !dispatch.started || dispatch.finished; });
    }
    g_dispatch.store(nullptr);
    {
      std::lock_guard lock(mutex_);
      handlers_.clear();
      status_handle_ = nullptr;
    }
    if (!dispatched) return std::unexpected(winapi_error_with(NotStartedByManager()));
    return {};
  }

  Result<void> register_control_handler(std::string_view name, ControlHandler handler) override {
    auto state = std::make_unique<ControlHandler>(std::move(handler));
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(wide(name).c_str(), control_handler_entry, state.get());
    if (h == nullptr) return std::unexpected(winapi_error(GetLastError()));
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(state));
    status_handle_ = h;
    return {};
  }

  Result<void> report_status(const ServiceStatusReport& s) override {
    SERVICE_STATUS_HANDLE h;
    {
      std::lock_guard lock(mutex_);
      h = status_handle_;
    }
    if (h == nullptr) return std::unexpected(winapi_error(ERROR_INVALID_HANDLE));
    SERVICE_STATUS status{
        s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
        s.check_point,  s.wait_hint_ms};
    if (!SetServiceStatus(h, &status)) return std::unexpected(winapi_error(GetLastError()));
    return {};
  }

 private:
  ToolRunner run_tool_;
  std::mutex mutex_;
  // Kept until the dispatcher returns: the manager calls a handler through
  // the pointer it was registered with.
  std::vector<std::unique_ptr<ControlHandler>> handlers_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
};

}  // namespace

Result<std::filesystem::path> system_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return std::unexpected(last_os_error());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(n);
  }
}

std::unique_ptr<ServiceManager> windows_service_manager(ToolRunner run_tool) {
  return std::make_unique<WindowsServiceManager>(std::move(run_tool));
}

std::unique_ptr<ServiceManager> system_service_manager() {
  return windows_service_manager([](const std::filesystem::path& program, const std::vector<std::string>& args) {
    return run_process(program, args, {});
  });
}

}  // namespace vi::platform
