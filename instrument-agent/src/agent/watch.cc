/*
 * Chooses how each configured watch is served and starts change watchers for those served by
 * events. effective_mode resolves Auto at every call through the network-path check; watch_plan
 * records folder, recursion and resolved mode per watch, in settings order; start_watchers makes a
 * notifier through the factory for each Events watch and keeps it only if watching its folder
 * succeeds.
 */
#include "agent/watch.h"

#include "base/text.h"
#include "logging/log.h"
#include "platform/network_path.h"
#include "platform/paths.h"

namespace vi {

bool is_network_path(const std::filesystem::path& folder) { return platform::is_network_path(folder); }

WatchMode effective_mode(const WatchConfig& watch) {
  if (watch.mode != WatchMode::Auto) return watch.mode;
  // A share such as a mapped network drive gives Poll, a local folder Events; asked again at each
  // call.
  return is_network_path(watch.folder) ? WatchMode::Poll : WatchMode::Events;
}

bool operator==(const WatchPlanEntry& a, const WatchPlanEntry& b) {
  return a.recursive == b.recursive && a.mode == b.mode && platform::same_path(a.folder, b.folder);
}

WatchPlan watch_plan(const std::vector<WatchConfig>& watches) {
  WatchPlan plan;
  for (const WatchConfig& w : watches) plan.entries.push_back(WatchPlanEntry{w.folder, w.recursive, effective_mode(w)});
  return plan;
}

Watchers start_watchers(const AgentConfig& config, const ChangeSender& changes) {
  return start_watchers(config, changes, platform::create_change_notifier);
}

Watchers start_watchers(const AgentConfig& config, const ChangeSender& changes, const NotifierFactory& factory) {
  std::vector<std::unique_ptr<platform::ChangeNotifier>> watchers;
  for (const WatchConfig& watch : config.watches) {
    if (effective_mode(watch) != WatchMode::Events) continue;
    // The callback owns its own sender: one message per event, nothing else.
    auto notifier = factory([sender = changes](const Result<void>& event) {
      // A failed event sends nothing.
      if (event) sender.send();
    });
    if (!notifier) {
      log::warn(log::kAgent, "change notifications unavailable, rescanning on a timer instead: " +
                                 notifier.error().message());
      continue;
    }
    if (auto watched = (*notifier)->watch(watch.folder, watch.recursive); !watched) {
      log::warn(log::kAgent, "no change notifications here, rescanning on a timer instead: " + watched.error().message(),
                {log::text("folder", path_to_text(watch.folder))});
      continue;
    }
    watchers.push_back(std::move(*notifier));
  }
  // The plan lists every watch, Poll ones and failed ones too, so size() may be smaller than the
  // plan's entries.
  return Watchers(watch_plan(config.watches), std::move(watchers));
}

}  // namespace vi
