// pending-enrolment.json: a one-time enrolment code and its server, saved by
// a command for the agent to exchange for the instrument token later.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/held_folder.h"

namespace vi {

struct PendingEnrolment {
  std::string code;
  std::string server;
};

// Both fields required; unknown members ignored.
const json::Record<PendingEnrolment>& pending_enrolment_record();

// The file of a data folder.
std::filesystem::path pending_enrolment_path(const std::filesystem::path& data_dir);

// The compact JSON text of the file.
std::string pending_enrolment_text(const PendingEnrolment& pending);

// Saves the code (trimmed of white space) and the server (after
// normalize_server) atomically, replacing an older pending enrolment. The
// values are not checked. Error: "write {path}: {cause}".
Result<void> save_pending_enrolment(const std::filesystem::path& data_dir, std::string_view server,
                                    std::string_view code);
// The same in a data folder held open (platform/held_folder.h).
Result<void> save_pending_enrolment_in(const platform::HeldFolder& data_dir, std::string_view server,
                                       std::string_view code);

// Reads the file's text as a PendingEnrolment; the error is the reader's own
// message with its line and column.
Result<PendingEnrolment> parse_pending_enrolment(std::string_view text);

}  // namespace vi
