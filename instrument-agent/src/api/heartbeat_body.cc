/*
 * Turns a HeartbeatBody into the twelve-key JSON object of a heartbeat, with its keys in a fixed
 * order, and into the compact text that goes on the wire.
 */
#include "api/heartbeat_body.h"

namespace vi {
json::OrderedValue heartbeat_body_json(const HeartbeatBody& b) {
  json::OrderedValue out = json::OrderedValue::object();
  out["agentVersion"] = b.agent_version;
  out["hostname"] = b.hostname;
  out["queueLength"] = b.queue_length;
  out["queueBytes"] = b.queue_bytes;
  out["lastError"] = json::text_or_null(b.last_error);
  out["pausedReason"] = json::text_or_null(b.paused_reason);
  out["os"] = b.os;
  out["failedCount"] = b.failed_count;
  // An upload under way becomes its own object; none writes null. The watching list below is
  // always an array, and it is empty when no folder is reported.
  out["uploading"] = b.uploading ? upload_progress_json(*b.uploading) : json::OrderedValue(nullptr);
  out["lastUploadAt"] = json::text_or_null(b.last_upload_at);
  out["paused"] = b.paused;
  out["watching"] = watch_reports_json(b.watching);
  return out;
}

std::string heartbeat_body_text(const HeartbeatBody& body) { return json::dump_compact(heartbeat_body_json(body)); }

}  // namespace vi
