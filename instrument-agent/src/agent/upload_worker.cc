#include "agent/upload_worker.h"

// GCC 12 reports a moved std::variant of strings inside std::expected as
// maybe used uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <limits>
#include <map>
#include <variant>

#include "api/normalize.h"
#include "logging/log.h"
#include "upload/aborts.h"
#include "upload/part_geometry.h"

namespace vi {

namespace {

using std::chrono::nanoseconds;

std::string whole_seconds(nanoseconds delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

nanoseconds saturating(std::chrono::seconds s) {
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max());
  if (s >= kMaxSeconds) return nanoseconds::max();
  if (s.count() < 0) return nanoseconds::zero();
  return s;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// What the worker does after recording an outcome.
struct Next {
  enum Kind { Continue, Wait, End } kind = Continue;
  nanoseconds delay{0};  // of a Wait
};

struct Worker {
  std::shared_ptr<AgentShared> shared;
  FlagReceiver stop;
  UploadWorkerWaits waits;
  // Attempts of rows whose count could not be stored (a full disk), by row
  // id: without them every retry of such a row would wait the first back-off
  // again. Only rows still queued matter, and those are never older than the
  // row taken last.
  std::map<std::int64_t, std::int64_t> unstored_attempts;
  // Whether the outcome of the row just tried could not be recorded.
  bool record_failure = false;

  QueueStore& store() { return *shared->store; }

  void run();
  Next apply(const QueueItem& item, const UploadOutcome& outcome);
  Next on(const QueueItem& item, const outcome::Stored& o);
  Next on(const QueueItem& item, const outcome::Changed& o);
  Next on(const QueueItem& item, const outcome::Vanished& o);
  Next on(const QueueItem& item, const outcome::Rejected& o);
  Next on(const QueueItem& item, const outcome::RetryLater& o);
  Next on(const QueueItem& item, const outcome::OnHold& o);
  Next on(const QueueItem& item, const outcome::TokenRejected& o);
  std::int64_t attempts_of(const QueueItem& item) const;
  Result<void> count_attempt(const QueueItem& item, std::string_view msg);
  Result<void> count_before_wait(const QueueItem& item, std::string_view msg);
  void show_wait(const QueueItem& item, const Result<void>& counted, const std::string& msg,
                 const std::optional<std::string>& paused_reason);
  void queue_error(const Error& error) { log::error(log::kAgent, "queue: " + error.message()); }
  // Takes the result of the statement that records the outcome of row `id`;
  // true when it was recorded.
  bool record(std::int64_t id, const Result<void>& statement) {
    if (!statement) {
      record_failure = true;
      queue_error(statement.error());
      shared->show_store_error(StoreErrorSource::Record, statement.error());
      return false;
    }
    recorded(id);
    return true;
  }
  void recorded(std::int64_t id) {
    unstored_attempts.erase(id);
    shared->clear_store_error(StoreErrorSource::Record);
  }
  bool set_state(const QueueItem& item, ItemState state, const std::string& msg) {
    return record(item.id, store().set_item_state(item.id, state, msg));
  }
};

std::int64_t Worker::attempts_of(const QueueItem& item) const {
  auto kept = unstored_attempts.find(item.id);
  return kept == unstored_attempts.end() ? item.attempts : std::max(item.attempts, kept->second);
}

// The count that could not be stored before goes along with the next one
// that can, so the row's stored count never falls behind the back-off.
Result<void> Worker::count_attempt(const QueueItem& item, std::string_view msg) {
  const std::int64_t counted = attempts_of(item) + 1;
  std::optional<std::int64_t> at_least;
  if (unstored_attempts.contains(item.id)) at_least = counted;
  Result<void> bumped = store().bump_attempts(item.id, msg, at_least);
  if (bumped) {
    unstored_attempts.erase(item.id);
  } else {
    unstored_attempts[item.id] = counted;
  }
  return bumped;
}

// A row that waits after this attempt waits whether or not its count could
// be stored: the store's error is logged at once, and shown after the notice
// of the wait (show_wait).
Result<void> Worker::count_before_wait(const QueueItem& item, std::string_view msg) {
  Result<void> counted = count_attempt(item, msg);
  if (!counted) queue_error(counted.error());
  return counted;
}

// The live status of a row that waits: the outcome's message, or, when the
// attempt could not be counted, the store's error, since that is why nothing
// gets further until the store takes writes again. A hold's reason shows
// either way, under the same lock as the message.
void Worker::show_wait(const QueueItem& item, const Result<void>& counted, const std::string& msg,
                       const std::optional<std::string>& paused_reason) {
  if (counted) recorded(item.id);
  if (counted || paused_reason) {
    shared->with_status([&](AgentStatus& s) {
      if (paused_reason) s.paused_reason = *paused_reason;
      if (counted) s.last_error = truncate_message(msg);
    });
  }
  if (!counted) shared->show_store_error(StoreErrorSource::Record, counted.error());
}

void Worker::run() {
  for (;;) {
    if (stop.value()) return;
    if (shared->with_status([](AgentStatus& s) { return s.revoked.has_value(); })) return;

    if (auto retried = retry_pending_aborts(shared->api, store()); !retried) {
      log::debug(log::kAgent, "pending aborts: " + retried.error().message());
    }

    auto next = store().next_queued_item();
    if (!next) {
      queue_error(next.error());
      shared->show_store_error(StoreErrorSource::Take, next.error());
      if (sleep_or_shutdown(stop, waits.queue_error)) return;
      continue;
    }
    shared->clear_store_error(StoreErrorSource::Take);
    if (!next->has_value()) {
      if (shared->upload_wake.wait(stop, waits.idle) == UploadWake::Woke::Stopped) return;
      continue;
    }
    const QueueItem item = std::move(**next);
    unstored_attempts.erase(unstored_attempts.begin(), unstored_attempts.lower_bound(item.id));

    {
      std::lock_guard lock(shared->status_mutex);
      shared->status.uploading = UploadProgress{item.remote_path, 0, static_cast<std::uint64_t>(item.size)};
      shared->row_under_way = AgentShared::RowUnderWay{item.id, item.rel};
    }
    const EffectiveLimits limits = effective_limits(*shared);
    AgentShared* state = shared.get();
    const UploadOutcome result =
        upload_item(shared->api, store(), item, limits,
                    [state](std::uint64_t sent, std::uint64_t size) { report_progress(*state, sent, size); });
    {
      std::lock_guard lock(shared->status_mutex);
      shared->status.uploading.reset();
      shared->row_under_way.reset();
    }

    record_failure = false;
    const Next after = apply(item, result);
    switch (after.kind) {
      case Next::Continue:
        // The row stays queued when its outcome could not be recorded (a
        // full disk): taken again at once, it would be sent again and again
        // for as long as the store refuses writes.
        if (record_failure && sleep_or_shutdown(stop, waits.queue_error)) return;
        break;
      case Next::Wait:
        if (sleep_or_shutdown(stop, after.delay)) return;
        break;
      case Next::End:
        return;
    }
  }
}

Next Worker::apply(const QueueItem& item, const UploadOutcome& result) {
  return std::visit([&](const auto& o) { return on(item, o); }, result);
}

Next Worker::on(const QueueItem& item, const outcome::Stored& o) {
  const InstrumentUpload& upload = o.answer.upload;
  const std::optional<std::string> raw = raw_upload_id_text(upload);
  std::optional<std::string_view> version;
  if (upload.version_id) version = *upload.version_id;
  std::optional<std::string_view> raw_view;
  if (raw) raw_view = *raw;
  if (!record(item.id, store().mark_done(item.id, version, raw_view))) return {Next::Continue};
  shared->with_status([](AgentStatus& s) {
    s.paused_reason.reset();
    s.last_error.reset();
  });
  log::info(log::kAgent, "uploaded",
            {log::text("file", item.rel), log::text("stored_as", upload.path.value_or(item.remote_path)),
             log::text("sha256", item.sha256), log::text("version", upload.version_id.value_or("-")),
             log::display("replayed", bool_text(o.answer.replayed.value_or(false))),
             log::display("unchanged", bool_text(upload.unchanged.value_or(false))),
             log::display("locked", bool_text(upload.locked.value_or(false)))});
  if (upload.lock_error) {
    log::warn(log::kAgent, "stored, but the lock was not applied: " + *upload.lock_error,
              {log::text("file", item.rel)});
  }
  return {Next::Continue};
}

Next Worker::on(const QueueItem& item, const outcome::Changed& o) {
  log::info(log::kAgent, "changed after it was queued; it will be queued again once it settles (" + o.msg + ")",
            {log::text("file", item.rel)});
  set_state(item, ItemState::Superseded, o.msg);
  return {Next::Continue};
}

Next Worker::on(const QueueItem& item, const outcome::Vanished& o) {
  log::info(log::kAgent, "skipped: " + o.msg, {log::text("file", item.rel)});
  set_state(item, ItemState::Skipped, o.msg);
  return {Next::Continue};
}

Next Worker::on(const QueueItem& item, const outcome::Rejected& o) {
  log::error(log::kAgent, "upload refused, not retrying: " + o.msg, {log::text("file", item.rel)});
  if (set_state(item, ItemState::Failed, o.msg)) {
    shared->with_status([&o](AgentStatus& s) { s.last_error = truncate_message(o.msg); });
  }
  return {Next::Continue};
}

Next Worker::on(const QueueItem& item, const outcome::RetryLater& o) {
  // From the attempts before this one is counted.
  const nanoseconds delay = retry_delay(o, attempts_of(item), shared->timings);
  const Result<void> counted = count_before_wait(item, o.msg);
  log::warn(log::kAgent, "upload failed, retrying in " + whole_seconds(delay) + "s: " + o.msg,
            {log::text("file", item.rel)});
  show_wait(item, counted, o.msg, std::nullopt);
  return {Next::Wait, delay};
}

Next Worker::on(const QueueItem& item, const outcome::OnHold& o) {
  const Result<void> counted = count_before_wait(item, o.msg);
  const nanoseconds delay = shared->timings.hold_wait(o.reason);
  const std::string reason(status_text(o.reason));
  log::warn(log::kAgent, "uploads held, next try in " + whole_seconds(delay) + "s: " + o.msg,
            {log::text("reason", reason)});
  show_wait(item, counted, o.msg, reason);
  return {Next::Wait, delay};
}

Next Worker::on(const QueueItem& item, const outcome::TokenRejected& o) {
  log::error(log::kAgent,
             "the instrument token was rejected; uploads stopped. Re-enrol this instrument from Settings > "
             "Instruments. (" +
                 o.msg + ")");
  record(item.id, count_attempt(item, o.msg));
  shared->with_status([&o](AgentStatus& s) { s.revoked = o.msg; });
  return {Next::End};
}

}  // namespace

EffectiveLimits effective_limits(const AgentShared& shared) {
  std::shared_lock lock(shared.config_mutex);
  return limits_of(shared.config);
}

void report_progress(AgentShared& shared, std::uint64_t sent, std::uint64_t size) {
  std::lock_guard lock(shared.status_mutex);
  if (shared.status.uploading) {
    shared.status.uploading->sent = sent;
    shared.status.uploading->size = size;
  }
}

void note_stop_during_upload(AgentShared& shared) {
  std::optional<AgentShared::RowUnderWay> row;
  {
    std::lock_guard lock(shared.status_mutex);
    row = shared.row_under_way;
  }
  if (!row) return;
  constexpr std::string_view kMessage = "finishing the upload under way before stopping";
  // The row's part size and the parts the server has confirmed so far, as
  // the upload stores them after every part; a single request has neither.
  Result<std::optional<QueueItem>> stored = shared.store->get_item(row->id);
  if (stored && *stored && (*stored)->part_size && *(*stored)->part_size > 0) {
    const QueueItem& item = **stored;
    const std::uint64_t count =
        PartGeometry(static_cast<std::uint64_t>(item.size), static_cast<std::uint64_t>(*item.part_size)).count();
    const std::uint64_t confirmed = settle_parts(item.parts, count).size();
    log::info(log::kAgent, kMessage,
              {log::text("file", row->rel), log::display("parts_left", std::to_string(count - confirmed))});
    return;
  }
  log::info(log::kAgent, kMessage, {log::text("file", row->rel)});
}

nanoseconds backoff_delay(std::int64_t attempts, nanoseconds base, nanoseconds max) {
  const int n = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, 16));
  nanoseconds delay = base;
  for (int i = 0; i < n; ++i) {
    if (delay.count() > std::numeric_limits<nanoseconds::rep>::max() / 2) {
      delay = nanoseconds::max();
      break;
    }
    delay *= 2;
  }
  return std::min(delay, max);
}

nanoseconds retry_delay(const outcome::RetryLater& retry, std::int64_t attempts, const AgentTimings& timings) {
  if (retry.after) return saturating(*retry.after);
  return backoff_delay(attempts, timings.retry_base, timings.retry_max);
}

void upload_worker(std::shared_ptr<AgentShared> shared, FlagReceiver stop) {
  upload_worker(std::move(shared), std::move(stop), UploadWorkerWaits{});
}

void upload_worker(std::shared_ptr<AgentShared> shared, FlagReceiver stop, const UploadWorkerWaits& waits) {
  Worker worker{std::move(shared), std::move(stop), waits, {}};
  if (auto ran = run_guarded("upload worker failed", [&] { worker.run(); }); !ran) {
    log::error(log::kAgent, ran.error().message());
  }
}

}  // namespace vi
