// The state shared by the tasks of one life of the agent (upload worker, scan
// task, heartbeat task), and the durations that the agent's waits use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "agent/upload_wake.h"
#include "api/api_client.h"
#include "api/api_error.h"
#include "base/error.h"
#include "platform/trust.h"
#include "settings/config.h"
#include "settings/status.h"
#include "store/queue_store.h"

namespace vi {

// The waits of the agent, the same in the console run and the service; tests
// shorten them. The six hold waits stand in the order of HoldReason.
struct AgentTimings {
  std::chrono::nanoseconds retry_base = std::chrono::seconds(5);
  std::chrono::nanoseconds retry_max = std::chrono::seconds(900);
  std::chrono::nanoseconds hold_quota = std::chrono::seconds(900);
  std::chrono::nanoseconds hold_paused = std::chrono::seconds(300);
  std::chrono::nanoseconds hold_target_gone = std::chrono::seconds(900);
  std::chrono::nanoseconds hold_disabled = std::chrono::seconds(3600);
  std::chrono::nanoseconds hold_account_deletion = std::chrono::seconds(900);
  std::chrono::nanoseconds hold_owner_not_allowed = std::chrono::seconds(900);
  std::chrono::nanoseconds change_debounce = std::chrono::seconds(2);

  // The wait after a hold with this reason.
  std::chrono::nanoseconds hold_wait(HoldReason reason) const;
};

// The task that met a queue-store error shown as the live status's last
// error: the scan pass, the upload worker taking its next row, or the upload
// worker recording an outcome. Each source takes its error back by its own
// next success, so one task that works again never hides another that still
// fails (a full disk lets the scan read while every write of the worker fails).
enum class StoreErrorSource { Scan, Take, Record };

// One life's shared state, held through std::shared_ptr by the life and by
// each of its tasks. Nothing in it is replaced; `config` and `status` sit
// behind their own locks, which are held only to copy or update a value,
// never across a wait, a server call or a file operation.
struct AgentShared {
  AgentShared(std::shared_ptr<QueueStore> store, std::filesystem::path data_dir, AgentConfig config,
              AgentTimings timings, ApiClient api,
              platform::TrustedAccounts trusted = platform::trusted_accounts())
      : store(std::move(store)),
        data_dir(std::move(data_dir)),
        trusted(std::move(trusted)),
        config(std::move(config)),
        timings(timings),
        api(std::move(api)) {}

  AgentShared(const AgentShared&) = delete;
  AgentShared& operator=(const AgentShared&) = delete;

  // A copy of the current settings, taken under the read lock.
  AgentConfig config_copy() const {
    std::shared_lock lock(config_mutex);
    return config;
  }
  // A copy of the live status, taken under its lock.
  AgentStatus status_copy() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
  // Runs `f` on the live status under its lock.
  template <class F>
  decltype(auto) with_status(F&& f) {
    std::lock_guard lock(status_mutex);
    return std::forward<F>(f)(status);
  }

  // A queue-store error becomes the live status's last error, as the store
  // words it ("{path}: {cause}"), cut like every last error: a damaged or
  // full queue must show in `status` and the heartbeat, not only in the log.
  void show_store_error(StoreErrorSource source, const Error& error);
  // Takes back the last error that `source` showed, unless another has been
  // shown since.
  void clear_store_error(StoreErrorSource source);

  const std::shared_ptr<QueueStore> store;
  UploadWake upload_wake;
  const std::filesystem::path data_dir;
  // The accounts whose files in the data folder the agent takes (root and
  // its own, platform/trust.h).
  const platform::TrustedAccounts trusted;

  mutable std::shared_mutex config_mutex;
  AgentConfig config;  // guarded by config_mutex

  mutable std::mutex status_mutex;
  AgentStatus status;  // guarded by status_mutex

  // The queue row that the upload worker sends now, set and cleared with
  // status.uploading (guarded by status_mutex): what a stop waits for.
  struct RowUnderWay {
    std::int64_t id = 0;
    std::string rel;
  };
  std::optional<RowUnderWay> row_under_way;

  const AgentTimings timings;
  const ApiClient api;

 private:
  // The store error last shown and the text it was shown as; guarded by
  // status_mutex.
  std::optional<std::pair<StoreErrorSource, std::string>> shown_store_error_;
};

}  // namespace vi
