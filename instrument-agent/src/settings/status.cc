#include "settings/status.h"

namespace vi {

json::OrderedValue agent_status_json(const AgentStatus& s) {
  json::OrderedValue out = json::OrderedValue::object();
  out["uploading"] = s.uploading ? upload_progress_json(*s.uploading) : json::OrderedValue(nullptr);
  out["pausedReason"] = json::text_or_null(s.paused_reason);
  out["revoked"] = json::text_or_null(s.revoked);
  out["lastError"] = json::text_or_null(s.last_error);
  out["watching"] = watch_reports_json(s.watching);
  return out;
}

}  // namespace vi
