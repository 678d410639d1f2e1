// What one attempt to send a queued file ended in, the one translation of a
// server error into it, and the progress callback of both sending paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "api/api_error.h"
#include "api/upload_records.h"

namespace vi {

namespace outcome {

// The server holds the file.
struct Stored {
  Uploaded answer;
};
// The file no longer matches its row; the scan queues it again once it settles.
struct Changed {
  std::string msg;
};
// The message of a Changed whose bytes, read again before they are sent, do
// not hash to the row's SHA-256.
inline constexpr const char* kContentsChangedAfterHashed = "the file's contents changed after it was hashed";
// The file is gone.
struct Vanished {
  std::string msg;
};
// The server will never take it.
struct Rejected {
  std::string msg;
};
// Try again later: after `after` exactly, or after the worker's back-off.
struct RetryLater {
  std::string msg;
  std::optional<std::chrono::seconds> after;
};
// Uploads wait for a condition on the server's side.
struct OnHold {
  HoldReason reason;
  std::string msg;
};
// The server does not accept the instrument token.
struct TokenRejected {
  std::string msg;
};

}  // namespace outcome

using UploadOutcome = std::variant<outcome::Stored, outcome::Changed, outcome::Vanished, outcome::Rejected,
                                   outcome::RetryLater, outcome::OnHold, outcome::TokenRejected>;

// The outcome of a server error; each carries the error's own message.
UploadOutcome outcome_from_error(const ApiError& error);

// Called with (bytes sent so far, file size) by the sending code; the upload
// worker binds it to the live status of its life.
using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t size)>;

}  // namespace vi
