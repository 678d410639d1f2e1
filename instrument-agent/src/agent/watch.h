// How each watched folder is served: by change notifications, which end the
// scan task's wait early, or by the scan task's timed rescans alone. Every
// scan pass walks every watch whatever its mode; a notification only makes
// the next pass come sooner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "agent/change_channel.h"
#include "base/error.h"
#include "platform/change_notifier.h"
#include "settings/config.h"

namespace vi {

// Whether the folder lies on a network share (platform::is_network_path):
// asked afresh at every call.
bool is_network_path(const std::filesystem::path& folder);

// Events or Poll as configured; Auto is Poll on a network path, else Events.
// Evaluated afresh at every use, never cached, so a mapped drive that comes
// or goes changes the mode at the next evaluation.
WatchMode effective_mode(const WatchConfig& watch);

// What the watchers of one watch depend on.
struct WatchPlanEntry {
  std::filesystem::path folder;
  bool recursive = true;
  WatchMode mode = WatchMode::Events;  // effective: Events or Poll

  // Folders compare by platform::same_path (Windows: "\" and "/" alike,
  // repeated and trailing separators and "." not counted, the drive letter
  // without case; everything else exactly).
  friend bool operator==(const WatchPlanEntry& a, const WatchPlanEntry& b);
};

// One entry per watch, in the settings' order: reordering watches changes
// the plan; remote prefix, patterns and settle time are no part of it.
struct WatchPlan {
  std::vector<WatchPlanEntry> entries;
  friend bool operator==(const WatchPlan&, const WatchPlan&) = default;
};

WatchPlan watch_plan(const std::vector<WatchConfig>& watches);

// The live watchers of a life and the plan they were started from. Dropping
// it stops every watcher (joining its thread) and releases its senders.
class Watchers {
 public:
  Watchers() = default;
  Watchers(WatchPlan plan, std::vector<std::unique_ptr<platform::ChangeNotifier>> watchers)
      : plan_(std::move(plan)), watchers_(std::move(watchers)) {}
  Watchers(Watchers&&) = default;
  Watchers& operator=(Watchers&&) = default;

  const WatchPlan& plan() const { return plan_; }
  // The watches that have a working watcher.
  std::size_t size() const { return watchers_.size(); }

 private:
  WatchPlan plan_;
  std::vector<std::unique_ptr<platform::ChangeNotifier>> watchers_;
};

// Makes a notifier for a callback; tests may hand in their own.
using NotifierFactory =
    std::function<Result<std::unique_ptr<platform::ChangeNotifier>>(platform::ChangeNotifier::Callback)>;

// Starts one watcher for every watch whose effective mode is Events (with its
// subfolders when recursive; the folder as the settings hold it), each with
// its own copy of `changes`; every event sends one message, errors of the
// notifier are dropped. Never fails: a watch whose watcher cannot be made or
// cannot watch its folder gets a WARN and is served by the timed rescans.
// Runs on the life's thread.
Watchers start_watchers(const AgentConfig& config, const ChangeSender& changes);
Watchers start_watchers(const AgentConfig& config, const ChangeSender& changes, const NotifierFactory& factory);

}  // namespace vi
