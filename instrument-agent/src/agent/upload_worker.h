// The upload worker: the one task of a life that sends queued files, strictly
// one at a time and oldest first. Each cycle retries the remembered aborts,
// takes the oldest queued row, sends it and records the outcome in the row
// and the live status, then waits where the outcome asks for it (back-off
// after a transient failure, the hold time of a server hold). With an empty
// queue it sleeps until woken by the scan task or until the idle wait passes.
// A queue-store error, in taking a row or in recording an outcome, is shown
// as the live status's last error until the worker's next success of the
// same kind or a stored upload; a row's failed attempts that cannot be
// stored are counted in memory, so its back-off still grows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/shared.h"
#include "agent/stop_flag.h"
#include "upload/outcome.h"
#include "upload/send.h"

namespace vi {

// The worker's own fixed waits.
struct UploadWorkerWaits {
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
  std::chrono::nanoseconds queue_error = std::chrono::seconds(10);
};

// Runs until `stop` is set or changes (its sender gone included), or until
// the live status marks the token revoked. Every failure is logged; nothing
// is reported to the caller. Blocks the calling thread.
void upload_worker(std::shared_ptr<AgentShared> shared, FlagReceiver stop);
void upload_worker(std::shared_ptr<AgentShared> shared, FlagReceiver stop, const UploadWorkerWaits& waits);

// What the worker hands the upload of each file: the limits of the current
// settings (copied under the settings' read lock), and the progress that
// updates the live status's upload entry when there is one (holding the
// status lock only while writing the two numbers).
EffectiveLimits effective_limits(const AgentShared& shared);

// Says that a stop has to wait for the upload under way, which always runs to
// its end (a single request, or every remaining part and the completion): an
// INFO line with the file and, for an upload in parts, the parts still to
// send (the one in flight counted). Nothing when no upload is under way.
// Called by the life as it asks its tasks to stop; safe on any thread.
void note_stop_during_upload(AgentShared& shared);
void report_progress(AgentShared& shared, std::uint64_t sent, std::uint64_t size);

// The wait after the attempt-th transient failure of a row: base * 2^n with n
// the attempts clamped to 0..16, saturating, then lowered to `max`.
std::chrono::nanoseconds backoff_delay(std::int64_t attempts, std::chrono::nanoseconds base,
                                       std::chrono::nanoseconds max);

// The wait after a RetryLater of a row read with `attempts`: the server's
// delay exactly when it gave one (no upper bound), else the back-off.
std::chrono::nanoseconds retry_delay(const outcome::RetryLater& retry, std::int64_t attempts,
                                     const AgentTimings& timings);

}  // namespace vi
