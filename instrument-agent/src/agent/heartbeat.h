// The heartbeat: reports the agent to the server at a regular interval, takes
// over the instrument settings that the answer brings, marks the token revoked
// when the server rejects it, and rewrites status.json after every attempt.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "agent/shared.h"
#include "agent/stop_flag.h"
#include "api/heartbeat_body.h"
#include "api/instrument_config.h"
#include "settings/config.h"

namespace vi {

// How long a second of the settings lasts; tests shorten it so that intervals
// given in whole seconds pass in milliseconds.
struct HeartbeatPace {
  std::chrono::nanoseconds second = std::chrono::seconds(1);
};

// The task of one life: a heartbeat at once, then one after every interval
// (worked out anew before each wait) and a last one when `stop` is set or
// changes (its sender gone included). An exchange in progress is never cut
// short. Every failure is handled inside; nothing ends the task but the stop.
// Blocks the calling thread.
void heartbeat_task(std::shared_ptr<AgentShared> shared, FlagReceiver stop, HeartbeatPace pace = {});

// The wait between two heartbeats: the server's heartbeatSeconds when present
// and not 0, else heartbeat_secs; saturating, so any count is a valid wait.
std::chrono::nanoseconds heartbeat_interval(const AgentConfig& config, HeartbeatPace pace = {});

// Whether status.json could be written at the last attempt of one heartbeat
// task. The file stays best effort, but one that silently stays old shows a
// stale status with no word of why: a failure is logged (WARN) when writing
// starts to fail, and again (INFO) when it works again, never per attempt.
class StatusFileLog {
 public:
  void record(const Result<void>& written);

 private:
  bool failing_ = false;
};

// One exchange and what follows from it: the rejected token marked in the live
// status, new instrument settings taken over (held in memory even when saving
// them into config.json fails), and status.json written with the outcome,
// the live status and the body sent, its failure or recovery told to `status_log`.
// Never fails. Takes the settings' write lock and the status lock, each alone
// and never during the exchange.
void send_heartbeat(AgentShared& shared, StatusFileLog& status_log);

// The snapshot one heartbeat sends: queue counts (0 when the store fails),
// the live status (last error cut to 500 characters), the host name, the time
// of the last stored upload (none when unknown). Never fails.
HeartbeatBody heartbeat_body(const AgentShared& shared);

// Logs WARN "the server says this instrument token expires soon" when `fresh`
// says so and `stored` (the settings held until now) does not, so that the
// warning comes once per change of the mark.
void warn_if_token_expiring(const std::optional<InstrumentConfig>& stored, const InstrumentConfig& fresh);

}  // namespace vi
