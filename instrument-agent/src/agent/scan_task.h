// The scan task: one of the three tasks of a life. It runs a scan pass at
// once and then after every wait: the rescan interval, shortened while a
// watch is polled or files are still settling, and cut short by a change
// notification (after the change debounce, with every message waiting by
// then discarded, so a burst of notifications gives one pass). After each
// pass it publishes the watches' reachability in the live status and wakes
// the upload worker when the pass queued something. A pass that fails (a
// queue-store error) shows its error as the live status's last error; the
// next pass that succeeds takes it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "agent/change_channel.h"
#include "agent/scan_pass.h"
#include "agent/shared.h"
#include "agent/stop_flag.h"

namespace vi {

// What tests steer and watch.
struct ScanTaskHooks {
  // The clock of the passes; the steady clock when empty.
  ScanClock clock;
  // Called on the task's thread after every pass with its outcome.
  std::function<void(const Result<ScanReport>&)> after_pass;
};

// Runs until a stop is requested (the flag reads true, changes, or its sender
// goes); blocks the calling thread. A pass in flight and a debounce sleep are
// never cut short: the stop takes effect after them. Every failure is logged;
// nothing ends the task but the stop.
void scan_task(std::shared_ptr<AgentShared> shared, ChangeReceiver changes, FlagReceiver stop);
void scan_task(std::shared_ptr<AgentShared> shared, ChangeReceiver changes, FlagReceiver stop,
               const ScanTaskHooks& hooks);

// The wait before the next pass, from the settings of this turn and the
// number of files still settling: rescan_secs; no more than poll_secs while
// a watch is effectively polled; no more than the global settle_secs (at
// least 1 s) and poll_secs while files settle (a watch's own settle time
// plays no part).
std::chrono::nanoseconds scan_wait(const AgentConfig& settings, std::size_t pending);

}  // namespace vi
