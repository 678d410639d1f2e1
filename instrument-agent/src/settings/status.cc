#include "settings/status.h"

namespace vi {
json::OrderedValue upload_progress_json(const UploadProgress& p) {
  json::OrderedValue out = json::OrderedValue::object();
  out["path"] = p.path;
  out["sent"] = p.sent;
  out["size"] = p.size;
  return out;
}

json::OrderedValue watch_report_json(const WatchReport& r) {
  json::OrderedValue out = json::OrderedValue::object();
  out["folder"] = r.folder;
  out["mode"] = r.mode;
  out["reachable"] = r.reachable;
  return out;
}

json::OrderedValue watch_reports_json(const std::vector<WatchReport>& reports) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& r : reports) out.push_back(watch_report_json(r));
  return out;
}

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
