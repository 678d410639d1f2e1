// The report that every heartbeat sends to the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "api/status_records.h"

namespace vi {

struct HeartbeatBody {
  std::string agent_version;
  std::string hostname;
  std::uint64_t queue_length = 0;
  std::uint64_t queue_bytes = 0;
  std::optional<std::string> last_error;  // cut by truncate_message
  std::optional<std::string> paused_reason;
  std::string os;
  std::uint64_t failed_count = 0;
  std::optional<UploadProgress> uploading;
  std::optional<std::string> last_upload_at;
  bool paused = false;  // true exactly when paused_reason is present
  std::vector<WatchReport> watching;

  friend bool operator==(const HeartbeatBody&, const HeartbeatBody&) = default;
};

// All twelve keys in field order, absent values as null.
json::OrderedValue heartbeat_body_json(const HeartbeatBody& body);

// The compact form sent on the wire.
std::string heartbeat_body_text(const HeartbeatBody& body);

}  // namespace vi
