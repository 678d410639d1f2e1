/*
 * Runs the agent's periodic report to the server. heartbeat_task loops over guarded_send, which
 * calls send_heartbeat. That builds a HeartbeatBody from the store's queue counts and a copy of
 * the live status, posts it, and then either marks a rejected token in the status or passes new
 * instrument settings to take_over. After every attempt status.json is rewritten, and a
 * StatusFileLog kept for the task's whole life turns write failures into one log line per change.
 * The settings are shared through config_mutex: a shared lock to read the interval, a unique lock
 * to replace and save them.
 */
#include "agent/heartbeat.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/calls.h"
#include "api/normalize.h"
#include "base/text.h"
#include "base/version.h"
#include "logging/log.h"
#include "platform/host.h"
#include "settings/data_dir.h"
#include "settings/instrument_settings.h"
#include "settings/status_file.h"

namespace vi {
namespace {

// Clamps a signed store count to unsigned, so a negative count reads as none: -3 gives 0, while 42
// stays 42.
std::uint64_t count(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// Takes over the server's settings when they differ from those in force.
void take_over(AgentShared& shared, const InstrumentConfig& fresh) {
  // The write lock covers the comparison, the replacement and the save together, so two take-overs
  // cannot interleave between the check and the write. It is taken only after the network exchange
  // has finished.
  std::unique_lock lock(shared.config_mutex);
  AgentConfig& config = shared.config;
  // Runs before the settings are replaced, so it compares the mark held until now with the new
  // one.
  warn_if_token_expiring(config.instrument, fresh);
  // Equal settings return with no log and no write, which keeps each heartbeat from rewriting
  // config.json.
  if (same_as_stored(config.instrument, fresh)) return;
  log::info(log::kAgent, "instrument settings changed on the server", {log::text("name", fresh.name.value_or("-"))});
  config.instrument = fresh;
  // In force from now on even when it cannot be saved; the next equal answer
  // is then no change, and config.json keeps its content until another one.
  if (Result<void> saved = save_instrument_settings(config_path(shared.data_dir), config, shared.trusted); !saved) {
    log::warn(log::kAgent, "save settings: " + saved.error().chain());
  }
}

// One heartbeat that cannot end the task: a fault inside is logged and the
// next interval brings the next attempt.
void guarded_send(AgentShared& shared, StatusFileLog& status_log) {
  // A failed run yields an error whose message is logged at ERROR, and the caller's loop continues
  // either way.
  if (auto sent = run_guarded("heartbeat failed", [&] { send_heartbeat(shared, status_log); }); !sent) {
    log::error(log::kAgent, sent.error().message());
  }
}

}  // namespace

std::chrono::nanoseconds heartbeat_interval(const AgentConfig& config, HeartbeatPace pace) {
  std::uint64_t secs = config.heartbeat_secs;
  // The server's value is used only when present and non-zero. Server 30 with settings 60 gives
  // 30; a server value of 0, or none, gives 60.
  if (config.instrument && config.instrument->heartbeat_seconds.value_or(0) != 0) {
    secs = *config.instrument->heartbeat_seconds;
  }
  // Converts the count without overflow: 30 at a 1 ms pace gives 30 ms, and any count past the
  // duration's range gives nanoseconds::max().
  return saturating_seconds(secs, pace.second);
}

void StatusFileLog::record(const Result<void>& written) {
  const std::string file = path_to_text(status_path({}));
  // Logs only on a transition: the first failure after a success warns, and the first success
  // after a failure informs. Repeated outcomes stay silent because failing_ already matches them.
  if (!written && !failing_) {
    log::warn(log::kAgent, file + " cannot be written, so `status` shows an older snapshot: " + written.error().chain());
  } else if (written && failing_) {
    log::info(log::kAgent, file + " is written again");
  }
  failing_ = !written;
}

void heartbeat_task(std::shared_ptr<AgentShared> shared, FlagReceiver stop, HeartbeatPace pace) {
  StatusFileLog status_log;
  // The first heartbeat goes out before any wait.
  guarded_send(*shared, status_log);
  for (;;) {
    std::chrono::nanoseconds interval;
    {
      // The interval is read again under a shared lock each round, so a value taken over from the
      // latest answer applies to the very next wait.
      std::shared_lock lock(shared->config_mutex);
      interval = heartbeat_interval(shared->config, pace);
    }
    // The heartbeat after the wait is sent whether or not the stop came, so a stop always brings
    // one last report before returning.
    const bool stopping = sleep_or_shutdown(stop, interval);
    guarded_send(*shared, status_log);
    if (stopping) return;
  }
}

void warn_if_token_expiring(const std::optional<InstrumentConfig>& stored, const InstrumentConfig& fresh) {
  // Comparing with true treats both false and an absent mark as no mark.
  if (fresh.token_expiring_soon != true) return;
  // The held settings already carry the mark, so the warning was given when it first appeared.
  if (stored && stored->token_expiring_soon == true) return;
  log::warn(log::kAgent, "the server says this instrument token expires soon",
            {log::text("expires", fresh.token_expires_at.value_or("-"))});
}

void send_heartbeat(AgentShared& shared, StatusFileLog& status_log) {
  // Built before the post and reused for status.json, so the file records exactly what was sent.
  const HeartbeatBody body = heartbeat_body(shared);
  ApiResult<ConfigAnswer> answer = post_heartbeat(shared.api, body);

  HeartbeatOutcome outcome;
  if (!answer) {
    const ApiError& error = answer.error();
    // A rejected token is written into status.revoked on every rejection, replacing any earlier
    // text, and logged at ERROR. Every other failure is logged only at DEBUG.
    if (error.is(ApiError::Kind::Unauthorized)) {
      log::error(log::kAgent, "heartbeat: the instrument token was rejected (" + error.message() + ")");
      shared.with_status([&](AgentStatus& status) { status.revoked = error.message(); });
      outcome = {false, error.message()};
    } else {
      log::debug(log::kAgent, "heartbeat: " + error.display());
      outcome = {false, error.display()};
    }
  } else {
    // A success without instrument settings leaves the settings in force untouched.
    if (answer->instrument) take_over(shared, *answer->instrument);
    outcome = {true, std::nullopt};
  }

  const SystemTime at = std::chrono::system_clock::now();
  // The file is written whatever the outcome; status_log receives the result and logs only a
  // change between failing and working.
  status_log.record(write_status_file(shared.data_dir, outcome, shared.status_copy(), body, at));
}

HeartbeatBody heartbeat_body(const AgentShared& shared) {
  QueueStats stats;
  // A failing store leaves every count at 0 instead of failing the heartbeat.
  if (Result<QueueStats> read = shared.store->queue_stats()) stats = *read;
  // Takes a copy, so no status lock is held while the body is built and its fields can be moved
  // out.
  AgentStatus status = shared.status_copy();

  HeartbeatBody body;
  body.agent_version = std::string(kAgentVersion);
  body.hostname = platform::machine_name();
  body.queue_length = count(stats.queued);
  body.queue_bytes = count(stats.queued_bytes);
  // Long errors are shortened: in the tests, 600 characters come out as 499 followed by a fixed
  // suffix.
  if (status.last_error) body.last_error = truncate_message(*status.last_error);
  body.paused_reason = std::move(status.paused_reason);
  body.os = std::string(platform::os_name());
  body.failed_count = count(stats.failed);
  body.uploading = std::move(status.uploading);
  // A read failure and a missing key both leave last_upload_at empty.
  if (Result<std::optional<std::string>> last = shared.store->get_meta("last_upload_at")) {
    body.last_upload_at = std::move(*last);
  }
  // Derived from the field already moved into the body, so paused and paused_reason can never
  // disagree.
  body.paused = body.paused_reason.has_value();
  body.watching = std::move(status.watching);
  return body;
}

}  // namespace vi
