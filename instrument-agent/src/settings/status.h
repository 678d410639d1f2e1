// The live status of one life of the agent and its JSON form. Plain values:
// the agent keeps one behind a mutex and hands out copies.
#pragma once

#include <cstdint>
#include <optional>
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

struct AgentStatus {
  std::optional<UploadProgress> uploading;
  std::optional<std::string> paused_reason;
  std::optional<std::string> revoked;
  std::optional<std::string> last_error;  // already cut by truncate_message
  std::vector<WatchReport> watching;

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// Record forms: every field in declaration order, none as null.
json::OrderedValue upload_progress_json(const UploadProgress& progress);
json::OrderedValue watch_report_json(const WatchReport& report);
json::OrderedValue watch_reports_json(const std::vector<WatchReport>& reports);
json::OrderedValue agent_status_json(const AgentStatus& status);

}  // namespace vi
