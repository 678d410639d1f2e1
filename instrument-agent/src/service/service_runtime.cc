#include "service/service_runtime.h"

#include <memory>
#include <optional>
#include <utility>

#include "logging/log.h"
#include "platform/os_words.h"
#include "service/service_state.h"

namespace vi {
namespace {

namespace control = platform::service_control;

constexpr std::uint32_t kAcceptStop = 1;
constexpr std::uint32_t kAcceptShutdown = 4;
constexpr std::uint32_t kWaitHintMs = 30000;

void log_service_failure(const Error& error) { log::error(log::kServicePlatform, "service failed: " + error.chain()); }

// The agent's end, also when it ends by an exception: this thread belongs to
// the dispatcher, and the service must still report Stopped.
Result<void> run_agent_to_its_end(const AgentEntry& agent, const std::filesystem::path& data_dir,
                                  FlagReceiver shutdown) {
  return run_guarded("unexpected failure", [&] { return agent(data_dir, std::move(shutdown), AgentTimings{}); });
}

}  // namespace

platform::ServiceStatusReport running_report() {
  return {.current_state = static_cast<std::uint32_t>(platform::ServiceState::running),
          .controls_accepted = kAcceptStop | kAcceptShutdown,
          .wait_hint_ms = kWaitHintMs};
}

platform::ServiceStatusReport stopped_report(bool failed) {
  return {.current_state = static_cast<std::uint32_t>(platform::ServiceState::stopped),
          .win32_exit_code = failed ? 1u : 0u,
          .wait_hint_ms = kWaitHintMs};
}

std::uint32_t service_control_handler(std::uint32_t code, FlagSender& shutdown) {
  switch (code) {
    case control::stop:
    case control::shutdown:
      (void)shutdown.send(true);
      return platform::kNoError;
    case control::interrogate:
      return platform::kNoError;
    default:
      return platform::kCallNotImplemented;
  }
}

std::optional<Error> service_main(platform::ServiceManager& manager, const std::filesystem::path& data_dir,
                                  const AgentEntry& agent) {
  auto [sender, receiver] = make_flag(false);
  // The handler's state lives as long as the manager keeps the handler.
  auto state = std::make_shared<FlagSender>(std::move(sender));
  auto registered = manager.register_control_handler(
      kServiceName, [state](std::uint32_t code) { return service_control_handler(code, *state); });
  if (!registered) {
    log_service_failure(registered.error());
    return std::move(registered.error());
  }

  std::optional<Error> failure;
  if (auto running = manager.report_status(running_report()); !running) {
    log_service_failure(running.error());
    failure = std::move(running.error());
  } else if (auto ended = run_agent_to_its_end(agent, data_dir, std::move(receiver)); !ended) {
    log::error(log::kServicePlatform, "agent: " + ended.error().chain());
    failure = std::move(ended.error());
  }
  // Always, once registered: without a Stopped report the dispatcher never
  // returns and the process hangs, unseen by the manager's restarts.
  if (auto stopped = manager.report_status(stopped_report(failure.has_value())); !stopped) {
    log_service_failure(stopped.error());
    if (!failure) failure = std::move(stopped.error());
  }
  return failure;
}

Result<void> start_service_dispatcher(std::filesystem::path data_dir, platform::ServiceManager& manager,
                                      AgentEntry agent) {
  // Written by the service main's thread; the dispatcher returns only after
  // that thread is done with it.
  std::optional<Error> failure;
  Result<void> ran = manager.run_dispatcher(kServiceName, [&](std::vector<std::string> /*service args*/) {
    failure = service_main(manager, data_dir, agent);
  });
  if (ran) return {};
  if (ran.error().find<platform::NotStartedByManager>() != nullptr) {
    return fail(platform::not_started_by_manager_text(platform::host_words(), ran.error().message()));
  }
  if (failure) return fail(std::move(*failure));
  return ran;
}

}  // namespace vi
