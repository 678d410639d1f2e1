/*
 * Runs the agent's background scan loop. Each round copies the current config, runs one guarded
 * scan pass against the shared store, and records the result in the shared status and store-error
 * state. It then waits until a deadline, a change message or a stop flag. The scan state lives
 * across rounds, so files still settling carry over and shorten the next wait.
 */
#include "agent/scan_task.h"

#include <algorithm>
#include <thread>

#include "agent/watch.h"
#include "logging/log.h"

namespace vi {

// Returns the shortest wait that applies. The base is the rescan interval. Any polled watch caps
// it at the poll interval. Pending settle entries also cap it at the settle time (at least 1) and
// the poll interval. Example: rescan 300, poll 30, settle 0 and two pending gives min(300, 1, 30)
// = 1 second.
std::chrono::nanoseconds scan_wait(const AgentConfig& settings, std::size_t pending) {
  std::uint64_t wait = settings.rescan_secs;
  const bool polled = std::any_of(settings.watches.begin(), settings.watches.end(),
                                  [](const WatchConfig& w) { return effective_mode(w) == WatchMode::Poll; });
  if (polled) wait = std::min(wait, settings.poll_secs);
  if (pending > 0) wait = std::min({wait, std::max<std::uint64_t>(settings.settle_secs, 1), settings.poll_secs});
  return saturating_seconds(wait);
}

void scan_task(std::shared_ptr<AgentShared> shared, ChangeReceiver changes, FlagReceiver stop) {
  scan_task(std::move(shared), std::move(changes), std::move(stop), ScanTaskHooks{});
}

void scan_task(std::shared_ptr<AgentShared> shared, ChangeReceiver changes, FlagReceiver stop,
               const ScanTaskHooks& hooks) {
  // Hooks may inject a clock; otherwise the monotonic steady clock is used.
  const ScanClock clock = hooks.clock ? hooks.clock : ScanClock([] { return std::chrono::steady_clock::now(); });
  ScanState state;
  for (;;) {
    if (stop.value()) return;
    const AgentConfig settings = shared->config_copy();

    std::size_t pending = 0;
    // Preset to a failure so that after_pass always receives a defined result, even if the guarded
    // body fails before assigning it.
    Result<ScanReport> outcome = fail("the pass did not run");
    Result<void> ran = run_guarded([&] {
      // Each queued row wakes the worker at once: after a drop of thousands
      // of files it uploads while the pass is still hashing the rest.
      outcome = scan_pass(state, settings, *shared->store, shared->data_dir, clock,
                          [&shared] { shared->upload_wake.raise(); });
      pending = state.settle.size();
      if (!outcome) {
        log::error(log::kAgent, "scan: " + outcome.error().message());
        shared->show_store_error(StoreErrorSource::Scan, outcome.error());
      } else {
        shared->with_status([&](AgentStatus& status) { status.watching = outcome->watching; });
        shared->clear_store_error(StoreErrorSource::Scan);
      }
    });
    if (!ran) {
      log::error(log::kAgent, "scan task: " + ran.error().message());
      outcome = fail(ran.error());
    }
    if (hooks.after_pass) hooks.after_pass(outcome);

    switch (changes.wait(stop, deadline_after(scan_wait(settings, pending)))) {
      case ChangeReceiver::Wait::TimedOut:
        break;
      // Any change message skips the rest of the wait and starts the next pass early.
      case ChangeReceiver::Wait::Message:
        // Let the burst finish, then one pass for all of it.
        std::this_thread::sleep_for(shared->timings.change_debounce);
        changes.drain();
        break;
      case ChangeReceiver::Wait::Stopped:
        return;
    }
  }
}

}  // namespace vi
