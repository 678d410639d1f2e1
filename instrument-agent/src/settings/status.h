// The live status of one life of the agent and its JSON form. Plain values:
// the agent keeps one behind a mutex and hands out copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/status_records.h"
#include "base/json.h"

namespace vi {

struct AgentStatus {
  std::optional<UploadProgress> uploading;
  std::optional<std::string> paused_reason;
  std::optional<std::string> revoked;
  std::optional<std::string> last_error;  // already cut by truncate_message
  std::vector<WatchReport> watching;

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// Every field in declaration order, none as null.
json::OrderedValue agent_status_json(const AgentStatus& status);

}  // namespace vi
