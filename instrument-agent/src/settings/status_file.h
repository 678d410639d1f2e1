// status.json: the live status, the outcome of the last heartbeat attempt and
// the body it sent, replaced whole after every attempt so that the status
// command of another process can show what the agent is doing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/heartbeat_body.h"
#include "base/error.h"
#include "base/time.h"
#include "settings/status.h"

namespace vi {

// How one heartbeat attempt ended.
struct HeartbeatOutcome {
  bool ok = false;
  std::optional<std::string> error;  // none after a success
};

struct StatusFile {
  std::string at;  // YYYY-MM-DDTHH:MM:SSZ, the fraction dropped
  std::string agent_version;
  bool heartbeat_ok = false;
  std::optional<std::string> heartbeat_error;
  AgentStatus status;
  HeartbeatBody heartbeat;
};

StatusFile make_status_file(SystemTime now, const HeartbeatOutcome& outcome, AgentStatus status, HeartbeatBody body);

// The pretty JSON text of the file, without a final line break.
std::string status_file_text(const StatusFile& file);

// The status file of a data folder.
std::filesystem::path status_path(const std::filesystem::path& data_dir);

// Writes status_path(data_dir) atomically. On failure the previous
// file, if any, stays; the error is "write {path}: {cause}", for the caller
// to report as it sees fit (the file is best effort).
Result<void> write_status_file(const std::filesystem::path& data_dir, const HeartbeatOutcome& outcome,
                       const AgentStatus& status, const HeartbeatBody& body,
                       SystemTime now = std::chrono::system_clock::now());

}  // namespace vi
