/*
 * Writes the upload progress and the watched-folder reports as JSON objects with keys in a fixed
 * order, for the heartbeat body.
 */
#include "api/status_records.h"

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
  // Starting from an array means an empty report list writes [] rather than null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& r : reports) out.push_back(watch_report_json(r));
  return out;
}

}  // namespace vi
