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

// Exchanges `code` (trimmed) at `server` (normalised) and stores the token in
// token.bin, then the server and the settings in config.json (everything else
// in it stays). Returns the instrument's settings. A failure of the exchange
// is the ApiError itself, without added context (a refused code is
// ApiError::BadCode); the server address rule, the data folder, token and
// settings errors are passed on unchanged. Before the code is sent, the room
// for both files is set aside in the data folder (reserve_token_space, then
// reserve_space for config.json): when that fails (the protection, token.bin
// or config.json not a regular file, the folder not writable, the disk full)
// with its error, nothing is sent, so the code is not spent. The token and
// the settings are then written from that room, so a disk that filled up
// meanwhile cannot lose the token. Nothing is written unless the server
// issued a token; when config.json cannot be loaded or saved, the new token
// stays in token.bin and config.json keeps its content. No reserve or
// temporary file is left after any failure.
Result<InstrumentConfig> enrol(const std::filesystem::path& data_dir, std::string_view server, std::string_view code,
                               const EnrolTimeouts& timeouts = {});

// Exchanges the code saved in the data folder's pending-enrolment.json: true
// when it was exchanged (the file is then removed), false when there is no
// such file (nothing is sent). Errors: "read {path}: {cause}", the JSON
// reader's error for a file that is no pending enrolment, or enrol's error.
// The file stays after every failure except a refused code, so the next call
// tries the same code again. A file that cannot be removed is left silently.
Result<bool> enrol_pending(const std::filesystem::path& data_dir, const EnrolTimeouts& timeouts = {});

}  // namespace vi
