// pending-enrolment.json: a one-time enrolment code and its server, saved by
// a command for the agent to exchange for the instrument token later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/held_folder.h"
#include "platform/trust.h"

namespace vi {

struct PendingEnrolment {
  std::string code;
  std::string server;
};

// Both fields required; unknown members ignored.
const json::Record<PendingEnrolment>& pending_enrolment_record();

// The file of a data folder.
std::filesystem::path pending_enrolment_path(const std::filesystem::path& data_dir);

// Carried by the error of a pending enrolment file that is no pending
// enrolment: the code in it cannot be exchanged until someone acts.
struct DamagedPendingEnrolment : ErrorPayload {};

// What to say about the damaged pending enrolment `file`, and what to do:
// "{file} is damaged: remove it, then run `vestrana-instrument enroll
// <code>` ...".
std::string damaged_pending_advice(const std::filesystem::path& file);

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

// The pending enrolment of a data folder as the agent takes it, which spends
// the code and stores what the server answers: none when there is no file
// (nor folder). The open file must belong to `trusted` and be writable by no
// other account (platform/trust.h read_trusted_file). Errors, each naming the
// file in its message: "{path} {outsider_words}" (payload
// platform::UntrustedPath) before anything of it is read; "read {path}:
// {cause}"; "{path} is not a valid pending enrolment: {the reader's message
// with its line and column}" (payload DamagedPendingEnrolment).
Result<std::optional<PendingEnrolment>> read_pending_enrolment(
    const std::filesystem::path& data_dir, const platform::TrustedAccounts& trusted = platform::trusted_accounts());

}  // namespace vi
