#include "settings/status_file.h"

#include "base/text.h"
#include "base/version.h"
#include "platform/fs.h"

namespace vi {

StatusFile make_status_file(SystemTime now, const HeartbeatOutcome& outcome, AgentStatus status, HeartbeatBody body) {
  return StatusFile{format_rfc3339(now, 0), std::string(kAgentVersion), outcome.ok, outcome.error, std::move(status),
                    std::move(body)};
}

std::string status_file_text(const StatusFile& f) {
  json::OrderedValue out = json::OrderedValue::object();
  out["at"] = f.at;
  out["agentVersion"] = f.agent_version;
  out["heartbeatOk"] = f.heartbeat_ok;
  out["heartbeatError"] = f.heartbeat_error ? json::OrderedValue(*f.heartbeat_error) : json::OrderedValue(nullptr);
  out["status"] = agent_status_json(f.status);
  out["heartbeat"] = heartbeat_body_json(f.heartbeat);
  return json::dump_pretty(out);
}

std::filesystem::path status_path(const std::filesystem::path& data_dir) { return data_dir / "status.json"; }

Result<void> write_status_file(const std::filesystem::path& data_dir, const HeartbeatOutcome& outcome,
                               const AgentStatus& status, const HeartbeatBody& body, SystemTime now) {
  const std::filesystem::path target = status_path(data_dir);
  std::string text = status_file_text(make_status_file(now, outcome, status, body));
  if (Result<void> written = platform::write_atomic(target, text); !written) {
    return fail(written.error().context("write " + path_to_text(target)));
  }
  return {};
}

}  // namespace vi
