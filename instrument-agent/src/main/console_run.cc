#include "main/console_run.h"

#include "logging/log.h"

namespace vi {

Result<void> cmd_run(std::filesystem::path data_dir, const ConsoleRunParts& parts) {
  auto [sender, receiver] = make_flag(false);
  // Declared after the sender, so it is gone before the sender is.
  auto listener = parts.listen([&sender] { (void)sender.send(true); }, [] { log::warn(log::kAgent, kStoppedAtOnce); });
  if (!listener) return fail(listener.error().context("cannot listen for Ctrl+C"));
  if (parts.start_logging) parts.start_logging(data_dir);
  // The product's waits (retry 5 s to 900 s, the hold waits, a 2 s change
  // debounce), the same as the service's.
  Result<void> done = parts.agent(std::move(data_dir), std::move(receiver), AgentTimings{});
  listener->reset();
  return done;
}

}  // namespace vi
