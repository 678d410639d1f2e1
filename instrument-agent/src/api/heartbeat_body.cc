#include "api/heartbeat_body.h"

namespace vi {
namespace {

json::OrderedValue text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

json::OrderedValue heartbeat_body_json(const HeartbeatBody& b) {
  json::OrderedValue out = json::OrderedValue::object();
  out["agentVersion"] = b.agent_version;
  out["hostname"] = b.hostname;
  out["queueLength"] = b.queue_length;
  out["queueBytes"] = b.queue_bytes;
  out["lastError"] = text_or_null(b.last_error);
  out["pausedReason"] = text_or_null(b.paused_reason);
  out["os"] = b.os;
  out["failedCount"] = b.failed_count;
  out["uploading"] = b.uploading ? upload_progress_json(*b.uploading) : json::OrderedValue(nullptr);
  out["lastUploadAt"] = text_or_null(b.last_upload_at);
  out["paused"] = b.paused;
  out["watching"] = watch_reports_json(b.watching);
  return out;
}

std::string heartbeat_body_text(const HeartbeatBody& body) { return json::dump_compact(heartbeat_body_json(body)); }

}  // namespace vi
