// The enrolment exchange: a one-time code, made by a person in the web
// application, becomes this PC's instrument token in token.bin, and the
// server address and the instrument's settings go into config.json.
//
// Nothing is kept between calls but those files. Neither call logs the code or
// the token. Both block the calling thread for the server exchange (bounded by
// its time-outs), take no lock of a running life and may run on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "api/api_client.h"
#include "api/instrument_config.h"
#include "base/error.h"
#include "platform/host.h"
#include "platform/trust.h"

namespace vi {

// The computer's host name, sent as "hostname" at enrolment and in every
// heartbeat.
using platform::machine_name;

// The exchange's network time-outs; the defaults are the product's, tests
// shorten them.
struct EnrolTimeouts {
  std::chrono::milliseconds connect{20'000};
  ApiTimeouts api{};
};

// Refuses a code that is blank once trimmed: "the enrolment code is empty".
// Checked before anything is saved or sent.
Result<void> check_enrolment_code(std::string_view code);

// Exchanges `code` (trimmed) at `server` (normalised) and stores the token in
// token.bin, then the server and the settings in config.json (everything else
// in it stays). Returns the instrument's settings. A failure of the exchange
// is the ApiError itself, without added context (a refused code is
// ApiError::BadCode); the code check, the server address rule, the data
// folder and settings errors are passed on unchanged.
//
// The server spends the code when it answers, so nothing that can be known
// beforehand may fail afterwards. Before the code is sent: the data folder
// is taken as the agent takes it (settings/data_dir.h ensure_data_dirs, with
// `trusted` when given, else as a command: a folder that the agent would
// refuse is refused, saying how to make it the account's alone); config.json is
// loaded and validated with the new server and turned into the text to save
// (its errors are load_config's, naming the file); both files are found
// replaceable, and room for them is set aside in the data folder
// (reserve_token_space, then reserve_space for config.json: "{path} is not a
// regular file", "cannot replace {path}: {why}", "cannot write in the data
// folder {folder}: ...", "write {path}: ..." for a full disk, or the
// protection's error), after the reserves that killed exchanges left are
// removed. When any of it fails nothing is sent, so the code is not spent.
// A token in the answer that no request could carry as it is (empty once
// trimmed, or holding a control character, a space or a character beyond
// visible ASCII) is refused before anything is stored: "the
// server gave a token that cannot be used: {why}; the enrolment code was
// used, so a new code is needed".
// The token and the settings are then written from that room, so a disk that
// filled up meanwhile cannot lose them. Should storing still fail (a token
// longer than its room, or a file that another program took meanwhile), the
// error begins "the enrolment code was used, but the token could not be
// stored (a new code is needed)", and token.bin is as it was
// before: a new token is never left beside settings that name another
// server. No reserve or temporary file is left after any failure. A file
// whose new content is in place when what completes its replacement fails
// (the data folder not flushed after the rename) is stored: the exchange
// goes on, and succeeds, with a warning in the log.
//
// `trusted`, given by the agent's own exchange, is who may have written
// config.json: one that another account can change is refused by the load
// before anything is sent (load_config's check). The commands give none.
Result<InstrumentConfig> enrol(const std::filesystem::path& data_dir, std::string_view server, std::string_view code,
                               const EnrolTimeouts& timeouts = {},
                               const platform::TrustedAccounts* trusted = nullptr);

// Removes the reserves of token.bin and config.json that exchanges killed
// while they held them left in the data folder; those of an exchange under
// way stay. Best effort.
void remove_abandoned_enrolment_reserves(const std::filesystem::path& data_dir);

// Exchanges the code saved in the data folder's pending-enrolment.json: true
// when it was exchanged (the file is then removed), false when there is no
// such file (nothing is sent). The agent's own exchange: the file and
// config.json are taken only when they belong to `trusted` and no other
// account can change them. Errors: those of read_pending_enrolment (each
// names the file: one that another account can change, one that cannot be
// read, one that is no pending enrolment), or enrol's error. The file stays
// after every failure except a refused code, so the next call tries the
// same code again. A file that cannot be removed is left silently.
Result<bool> enrol_pending(const std::filesystem::path& data_dir, const EnrolTimeouts& timeouts = {},
                           const platform::TrustedAccounts& trusted = platform::trusted_accounts());

}  // namespace vi
