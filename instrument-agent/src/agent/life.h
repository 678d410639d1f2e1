// The agent as a whole: one life at a time. A life exchanges a waiting
// enrolment code, loads the settings and the token, fetches the instrument's
// settings from the server, opens the queue, starts the change watchers and
// its three tasks (upload worker, scan task, heartbeat task, each on a thread
// of its own) and supervises them on the calling thread until it is asked to
// stop or, while the token is rejected, finds a new one. A life that ends
// with a restart is followed by a new life with everything built afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/heartbeat.h"
#include "agent/scan_task.h"
#include "agent/shared.h"
#include "agent/stop_flag.h"
#include "agent/upload_worker.h"
#include "agent/watch.h"
#include "api/api_client.h"
#include "base/error.h"
#include "platform/trust.h"

namespace vi {

// What the product leaves at its defaults and tests shorten or watch.
struct LifeOptions {
  // How often the supervisor looks at the stop request, the token and
  // config.json.
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  // The life's HTTP client (and that of each pending enrolment exchange).
  std::chrono::milliseconds connect_timeout{20'000};
  ApiTimeouts api{};
  HeartbeatPace heartbeat{};
  UploadWorkerWaits upload{};
  ScanTaskHooks scan{};
  // Makes the change notifiers; the platform's when empty.
  NotifierFactory notifiers;
  // Called on the life's thread once the tasks of a life run.
  std::function<void(const std::shared_ptr<AgentShared>&)> started;
  // Called on the life's thread after every supervisor tick that did not
  // leave the life.
  std::function<void()> after_tick;
  // The accounts whose data folder and files the agent takes; this
  // process's (platform::trusted_accounts()) when none. Tests leave their own
  // account out to see their files as another account's.
  std::optional<platform::TrustedAccounts> trusted;
};

// The error of a life without token.bin.
inline constexpr std::string_view kNotEnrolledMessage =
    "this PC is not enrolled yet: run `vestrana-instrument enroll <code>` with a code from Settings > Instruments";

// Makes sure the data folder and its logs folder exist, that no account but
// the trusted ones (LifeOptions::trusted) controls the data folder, and takes
// the data folder's lock (settings/agent_lock.h) for as long as it runs, then
// runs one life after another until a life stops on `shutdown` (true sent,
// any change, or its sender released) or fails. Nothing is read from the
// data folder or sent before its check. Errors: the folder's creation error
// or its refusal ("data folder {path} belongs to another account (...)",
// settings/data_dir.h), the lock's ("another agent is already running on
// this data folder ({})"), or the start-up error of a life (config.json
// unreadable or invalid, token.bin missing or unreadable, one of them or
// pending-enrolment.json changeable by another account, the queue
// unopenable), each unchanged. Blocks the
// calling thread; a stop takes effect at the next tick after whatever the
// life is doing (a start-up, a server call of the stopping tasks) ends.
// One name for one signature, so that it can be handed on as a function value.
Result<void> run_agent(std::filesystem::path data_dir, FlagReceiver shutdown, AgentTimings timings);
// The same with options other than the product's.
Result<void> run_agent_with(std::filesystem::path data_dir, FlagReceiver shutdown, AgentTimings timings,
                            const LifeOptions& options);

// One life: true when a new life is to follow (a new token while the old one
// is rejected), false when the agent is to stop, or the start-up's error.
// `shutdown` serves every life; what it has seen stays seen.
Result<bool> run_agent_once(const std::filesystem::path& data_dir, const AgentTimings& timings,
                            FlagReceiver& shutdown, const LifeOptions& options = {});

}  // namespace vi
