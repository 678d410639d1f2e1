/*
 * Implements the scripted service manager: each operation records an entry through call(), which
 * returns the failure scripted for the entry's first word or first two words, and the
 * opened-service handle forwards its own operations to its manager's call(). One mutex guards the
 * call list, the reports and the control handler, so the service main on the dispatcher's thread
 * can register and report while the test reads calls() or sends control(). run_dispatcher waits
 * for the service main to return and then drops the handler.
 */
#include "testing/fake_service_manager.h"

#include <thread>

#include "base/text.h"
#include "platform/service_text.h"

namespace vi::testing {
namespace {

class FakeOpenedService final : public platform::OpenedService {
 public:
  explicit FakeOpenedService(FakeServiceManager& manager) : manager_(manager) {}
  // The handle holds a reference to its manager, so the manager must outlive every handle; a
  // scripted "close" failure is discarded.
  ~FakeOpenedService() override { ignore_error(manager_.call("close"), "recorded only: a close cannot fail"); }

  Result<std::uint32_t> query_state() override {
    // A scripted "query" failure wins; otherwise `state` itself is returned, and it may be an
    // error.
    VI_TRY(manager_.call("query"));
    return manager_.state;
  }
  Result<void> start() override { return manager_.call("start"); }
  Result<void> send_stop() override { return manager_.call("stop"); }
  Result<void> remove() override { return manager_.call("remove"); }
  std::optional<std::filesystem::path> data_dir() override {
    // Derived from the arguments of the definition given to create_service; none before any
    // create.
    if (!manager_.created) return std::nullopt;
    const std::optional<std::string> folder = platform::data_dir_arg(manager_.created->args);
    return folder ? std::optional(path_from_text(*folder)) : std::nullopt;
  }

 private:
  FakeServiceManager& manager_;
};

}  // namespace

Result<void> FakeServiceManager::call(std::string entry) {
  std::lock_guard lock(mutex_);
  calls_.push_back(entry);
  // The first word, or the first two ("report 4": only the Running report).
  std::size_t first = entry.find(' ');
  // For "report 4 0", first is 6 and second 8, so "report" and then "report 4" are looked up; for
  // "query" both are npos and the whole entry is looked up twice.
  std::size_t second = first == std::string::npos ? first : entry.find(' ', first + 1);
  for (std::size_t end : {first, second}) {
    if (auto f = failures.find(entry.substr(0, end)); f != failures.end()) return std::unexpected(f->second);
  }
  return {};
}

std::vector<std::string> FakeServiceManager::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<platform::ServiceStatusReport> FakeServiceManager::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::optional<std::uint32_t> FakeServiceManager::control(std::uint32_t code) {
  platform::ControlHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the handler may itself report status, which
    // takes the lock, without deadlock.
    handler = handler_;
  }
  if (!handler) return std::nullopt;
  return handler(code);
}

bool FakeServiceManager::handler_registered() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

Result<std::unique_ptr<platform::OpenedService>> FakeServiceManager::open_service(std::string_view name,
                                                                                  std::uint32_t access) {
  queried.emplace_back(name);
  // The open entry is recorded but never fails by script; only a `state` error carrying
  // ServiceNotOpened fails the open, and other errors of `state` show at the query.
  ignore_error(call("open " + std::to_string(access)), "recorded only: an open fails by `state`");
  if (!state && state.error().find<platform::ServiceNotOpened>() != nullptr) return fail(state.error());
  return std::make_unique<FakeOpenedService>(*this);
}

Result<void> FakeServiceManager::create_service(const platform::ServiceDefinition& definition) {
  VI_TRY(call("create"));
  created = definition;
  return {};
}

Result<void> FakeServiceManager::secure_data_dir(const platform::HeldFolder& data_dir, std::string_view account,
                                                 const std::vector<std::string>& own) {
  secured_own = own;
  return call("secure " + path_to_text(data_dir.path()) + " " + std::string(account));
}

Result<void> FakeServiceManager::check_account(const std::optional<std::string>& account, bool with_password) {
  return call("check " + account.value_or("-") + (with_password ? " password" : " no-password"));
}

Result<void> FakeServiceManager::prepare_account(std::string_view account) {
  return call("prepare " + std::string(account));
}

Result<void> FakeServiceManager::run_dispatcher(std::string_view name, platform::ServiceMain service_main) {
  VI_TRY(call("dispatcher " + std::string(name)));
  std::thread service([&] { service_main({std::string(name)}); });
  // Joined before returning, so the thread's references to name and service_main stay valid.
  service.join();
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
  return {};
}

Result<void> FakeServiceManager::register_control_handler(std::string_view name, platform::ControlHandler handler) {
  VI_TRY(call("register " + std::string(name)));
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return {};
}

Result<void> FakeServiceManager::report_status(const platform::ServiceStatusReport& status) {
  // on_report runs before the call is recorded and without the lock, so it may send control(); a
  // scripted failure leaves the report out of reports().
  if (on_report) on_report(status);
  if (auto r = call("report " + std::to_string(status.current_state) + " " + std::to_string(status.win32_exit_code));
      !r) {
    return r;
  }
  std::lock_guard lock(mutex_);
  reports_.push_back(status);
  return {};
}

}  // namespace vi::testing
