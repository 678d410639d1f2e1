// The two member records of the agent's live status that every heartbeat
// reports as well. They sit here, below settings, because the heartbeat body
// carries them; settings/status.h builds the live status on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vi {

// The upload under way.
struct UploadProgress {
  std::string path;  // remote path
  std::uint64_t sent = 0;
  std::uint64_t size = 0;

  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// One watched folder as the last scan pass found it.
struct WatchReport {
  std::string folder;
  std::string mode;  // "events" or "poll"
  bool reachable = false;

  friend bool operator==(const WatchReport&, const WatchReport&) = default;
};

// Record forms: every field in declaration order, none as null.
json::OrderedValue upload_progress_json(const UploadProgress& progress);
json::OrderedValue watch_report_json(const WatchReport& report);
json::OrderedValue watch_reports_json(const std::vector<WatchReport>& reports);

}  // namespace vi
