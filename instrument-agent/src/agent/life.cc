#include "agent/life.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/change_channel.h"
#include "agent/enrol.h"
#include "api/calls.h"
#include "base/version.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "settings/agent_lock.h"
#include "settings/data_dir.h"
#include "settings/instrument_settings.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"
#include "store/queue_store.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

// The last-write time of a file, none when its metadata cannot be read (a
// missing file included).
std::optional<std::int64_t> modified_ns(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info || !*info) return std::nullopt;
  return (*info)->mtime_ns;
}

bool file_exists(const fs::path& path) {
  auto info = platform::file_info(path);
  return info && info->has_value();
}

// The accounts whose files the agent takes.
platform::TrustedAccounts trusted_of(const LifeOptions& options) {
  return options.trusted ? *options.trusted : platform::trusted_accounts();
}

// A file of the data folder that another account could have written.
bool is_untrusted(const Error& error) { return error.find<platform::UntrustedPath>() != nullptr; }

// A task's thread: whatever escapes the task is logged, never the process's end.
template <class Body>
std::jthread spawn_task(const char* name, Body body) {
  return std::jthread([name, body = std::move(body)]() mutable {
    if (auto ran = run_guarded(std::string(name) + " failed", body); !ran) {
      log::error(log::kAgent, ran.error().message());
    }
  });
}

class Life {
 public:
  Life(const fs::path& data_dir, const AgentTimings& timings, FlagReceiver& shutdown, const LifeOptions& options)
      : data_dir_(data_dir),
        settings_file_(config_path(data_dir)),
        timings_(timings),
        shutdown_(shutdown),
        options_(options),
        enrol_timeouts_{options.connect_timeout, options.api},
        trusted_(trusted_of(options)) {}

  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;

  // A life left by an escaping fault still stops and joins its tasks.
  ~Life() { stop_tasks(); }

  Result<void> start();
  // True: leave to restart; false: leave to stop.
  bool supervise();
  void leave(bool restart);

 private:
  Watchers watch(const AgentConfig& settings) const;
  // While the token is rejected: true when a waiting code was exchanged.
  bool exchange_pending();
  void check_settings_file();
  void stop_tasks();

  const fs::path& data_dir_;
  const fs::path settings_file_;
  const AgentTimings& timings_;
  FlagReceiver& shutdown_;
  const LifeOptions& options_;
  const EnrolTimeouts enrol_timeouts_;
  const platform::TrustedAccounts trusted_;

  std::optional<SystemTime> token_time_;
  // The last-write time of config.json as last seen, and what became of
  // reading it: a read that failed for an I/O reason is tried again at every
  // tick; the warning comes once per time.
  std::optional<std::int64_t> settings_time_;
  bool read_again_ = false;
  bool warned_ = false;
  // Whether the supervisor's exchange has said that a file it needs could
  // be another account's, since it last read them.
  bool pending_warned_ = false;

  std::shared_ptr<AgentShared> shared_;
  std::optional<FlagSender> stop_;
  std::optional<ChangeSender> changes_;
  Watchers watchers_;
  std::vector<std::jthread> tasks_;
};

Result<void> Life::start() {
  bool pending_damaged = false;
  if (Result<bool> pending = enrol_pending(data_dir_, enrol_timeouts_, trusted_); !pending) {
    // A code or settings that another account could have put there are not
    // the agent's to act on: it stops, as for settings it cannot take.
    if (is_untrusted(pending.error())) return fail(std::move(pending.error()));
    log::error(log::kAgent, "pending enrolment failed: " + pending.error().message());
    pending_damaged = pending.error().find<DamagedPendingEnrolment>() != nullptr;
  }

  // Taken before the load, so that whatever changes the file from here on,
  // this life's own save of the server's settings included, is read again at
  // the first tick (an equal file changes nothing).
  settings_time_ = modified_ns(settings_file_);
  VI_ASSIGN(settings, load_config(settings_file_, trusted_));

  token_time_ = token_mtime(data_dir_);
  VI_ASSIGN(token, read_token(token_path(data_dir_), trusted_));
  if (!token) {
    // Enrolling again is the way out either way, but first the damaged
    // file must go, or it is tried again at every start.
    if (pending_damaged) {
      return fail("this PC is not enrolled yet, and " + damaged_pending_advice(pending_enrolment_path(data_dir_)));
    }
    return fail(std::string(kNotEnrolledMessage));
  }

  if (settings.watches.empty()) {
    log::warn(log::kAgent, "no folders to watch yet: add one with `vestrana-instrument watch add <folder>`");
  }

  VI_ASSIGN(client, build_http_client(options_.connect_timeout));
  ApiClient api(std::move(client), settings.server, std::move(*token), options_.api);

  AgentStatus status;
  if (ApiResult<ConfigAnswer> answer = fetch_config(api)) {
    const InstrumentConfig fresh = answer->instrument.value_or(InstrumentConfig{});
    warn_if_token_expiring(settings.instrument, fresh);
    if (!same_as_stored(settings.instrument, fresh)) {
      settings.instrument = fresh;
      // Into the file as it is now: a watch added since the load stays. A
      // failure changes nothing in this life: the shared settings hold the
      // server's from here on, and the heartbeat saves only an answer that
      // differs from them. So config.json keeps its older content until the
      // server changes its settings or the agent starts again and fetches them.
      ignore_error(save_instrument_settings(settings_file_, settings, trusted_),
                   "best effort: in force from memory for this life; saved again only at the next start or change");
    }
  } else if (answer.error().is(ApiError::Kind::Unauthorized)) {
    const std::string& why = answer.error().message();
    log::error(log::kAgent, "the instrument token was rejected (revoked?): " + why +
                                ". Files are still queued; enrol again with a new code to send them.");
    status.revoked = why;
  } else {
    log::warn(log::kAgent, "could not fetch settings from the server, continuing offline: " + answer.error().display());
  }

  std::string name = "-";
  if (settings.instrument && settings.instrument->name) name = *settings.instrument->name;
  log::info(log::kAgent, "agent starting",
            {log::text("version", std::string(kAgentVersion)), log::text("instrument", name),
             log::display("folders", std::to_string(settings.watches.size()))});

  VI_ASSIGN(store, open_queue_store(queue_path(data_dir_)));

  shared_ = std::make_shared<AgentShared>(std::shared_ptr<QueueStore>(std::move(store)), data_dir_, settings,
                                          timings_, std::move(api), trusted_);
  shared_->with_status([&status](AgentStatus& s) { s = std::move(status); });

  auto [stop_sender, stop_receiver] = make_flag(false);
  stop_.emplace(std::move(stop_sender));
  auto [change_sender, change_receiver] = make_change_channel();
  changes_.emplace(std::move(change_sender));

  watchers_ = watch(settings);

  // The tasks hold the only receivers of the stop flag, so that leaving can
  // tell whether any task still listens.
  tasks_.reserve(3);
  tasks_.push_back(spawn_task("upload worker", [shared = shared_, stop = std::move(stop_receiver),
                                                waits = options_.upload]() mutable {
    upload_worker(std::move(shared), std::move(stop), waits);
  }));
  tasks_.push_back(spawn_task("scan task", [shared = shared_, changes = std::move(change_receiver),
                                            stop = stop_->subscribe(), hooks = options_.scan]() mutable {
    scan_task(std::move(shared), std::move(changes), std::move(stop), hooks);
  }));
  tasks_.push_back(spawn_task("heartbeat task", [shared = shared_, stop = stop_->subscribe(),
                                                 pace = options_.heartbeat]() mutable {
    heartbeat_task(std::move(shared), std::move(stop), pace);
  }));

  if (options_.started) options_.started(shared_);
  return {};
}

Watchers Life::watch(const AgentConfig& settings) const {
  if (options_.notifiers) return start_watchers(settings, *changes_, options_.notifiers);
  return start_watchers(settings, *changes_);
}

bool Life::supervise() {
  for (;;) {
    if (sleep_or_shutdown(shutdown_, options_.tick)) return false;

    if (shared_->with_status([](AgentStatus& s) { return s.revoked.has_value(); })) {
      if (exchange_pending()) return true;
      if (token_mtime(data_dir_) != token_time_) return true;
    }

    check_settings_file();
    if (options_.after_tick) options_.after_tick();
  }
}

bool Life::exchange_pending() {
  if (!file_exists(pending_enrolment_path(data_dir_))) {
    pending_warned_ = false;
    return false;
  }
  // A failure is tried again at the next tick while the file exists, without
  // a word: only a file that another account could have written is said,
  // once, since nothing else tells why the waiting code is never taken.
  Result<bool> exchanged = enrol_pending(data_dir_, enrol_timeouts_, trusted_);
  if (exchanged) {
    pending_warned_ = false;
    return *exchanged;
  }
  if (!is_untrusted(exchanged.error())) {
    pending_warned_ = false;
  } else if (!pending_warned_) {
    log::warn(log::kAgent, "pending enrolment not taken: " + exchanged.error().message());
    pending_warned_ = true;
  }
  return false;
}

void Life::check_settings_file() {
  const std::optional<std::int64_t> now = modified_ns(settings_file_);
  if (now == settings_time_ && !read_again_) return;
  if (now != settings_time_) {
    settings_time_ = now;
    warned_ = false;
  }

  Result<AgentConfig> loaded = load_config(settings_file_, trusted_);
  if (!loaded) {
    // A file that could not be read (another program holding it while it
    // replaces it, or one that another account could change, whose owner or
    // mode may be mended without touching its time) may be readable at the
    // next tick; one that was read and refused stays refused until it changes.
    read_again_ = loaded.error().find_os_code().has_value() || platform::is_not_regular_file(loaded.error()) ||
                  is_untrusted(loaded.error());
    if (!warned_) {
      // Whole, as at start: the cause is what says what to mend.
      log::warn(log::kAgent, "settings file changed but cannot be read: " + loaded.error().chain());
      warned_ = true;
    }
    return;
  }
  read_again_ = false;
  AgentConfig fresh = std::move(*loaded);

  const std::size_t folders = fresh.watches.size();
  const bool plan_changed = watch_plan(fresh.watches) != watchers_.plan();
  if (plan_changed) {
    // The new watchers start before the old ones stop, so no change is missed;
    // outside the settings lock, since watching a large tree takes a while.
    Watchers replacement = watch(fresh);
    watchers_ = std::move(replacement);
  }
  bool watches_changed = false;
  {
    std::unique_lock lock(shared_->config_mutex);
    watches_changed = fresh.watches != shared_->config.watches;
    if (!fresh.instrument) fresh.instrument = shared_->config.instrument;
    shared_->config = std::move(fresh);
  }
  if (plan_changed) {
    log::info(log::kAgent, "folder list changed", {log::display("folders", std::to_string(folders))});
  }
  if (plan_changed || watches_changed) {
    // A new watcher reports only what changes from now on: files already in
    // an added folder would wait for the timed rescan, and so would files
    // that new patterns, a shorter settle time or another remote prefix let
    // in. The pass that this wakes copies the settings stored above.
    changes_->send();
  }
}

void Life::stop_tasks() {
  if (shared_) note_stop_during_upload(*shared_);
  if (stop_) stop_->send(true);  // sends nothing when no task listens any more
  watchers_ = Watchers();
  // No time limit: a server call in flight ends at its own time-out, and the
  // heartbeat sends its last report first.
  for (std::jthread& task : tasks_) {
    if (task.joinable()) task.join();
  }
  tasks_.clear();
}

void Life::leave(bool restart) {
  stop_tasks();
  if (!restart) log::info(log::kAgent, "agent stopped");
  changes_.reset();
  stop_.reset();
  shared_.reset();  // the last reference: the queue store closes here
}

}  // namespace

Result<bool> run_agent_once(const fs::path& data_dir, const AgentTimings& timings, FlagReceiver& shutdown,
                            const LifeOptions& options) {
  return run_guarded("the agent failed", [&]() -> Result<bool> {
    Life life(data_dir, timings, shutdown, options);
    VI_TRY(life.start());
    const bool restart = life.supervise();
    life.leave(restart);
    return restart;
  });
}

Result<void> run_agent(fs::path data_dir, FlagReceiver shutdown, AgentTimings timings) {
  return run_agent_with(std::move(data_dir), std::move(shutdown), timings, LifeOptions{});
}

Result<void> run_agent_with(fs::path data_dir, FlagReceiver shutdown, AgentTimings timings,
                            const LifeOptions& options) {
  // Before anything is made, locked or read in it: the agent acts on what
  // the folder holds, and another account that can put its own files there
  // could steer it (or, were the agent root's, act as root).
  VI_TRY(ensure_data_dirs(data_dir, trusted_of(options)));
  // Held across every life, so a restart never lets another agent in.
  VI_ASSIGN(lock, lock_data_dir(data_dir));
  // The room that killed enrolments set aside is given back to the disk.
  remove_abandoned_enrolment_reserves(data_dir);
  for (;;) {
    VI_ASSIGN(life, run_agent_once(data_dir, timings, shutdown, options));
    if (!life) return {};
    log::info(log::kAgent, "new instrument token; resuming uploads");
  }
}

}  // namespace vi
