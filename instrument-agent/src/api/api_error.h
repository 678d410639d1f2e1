// The one error type of every instrument API call, and the mapping of the
// server's error answers onto it. Callers decide on the kind, never on the
// message text. Plain values: copy and move them between threads freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi {

// Why the server holds uploads, in the order of the agent's hold waits.
enum class HoldReason { Quota, PausedByOwner, TargetGone, Disabled, AccountDeletion, OwnerNotAllowed };

// "quota", "paused", "target_gone", "disabled", "account_deletion",
// "owner_not_allowed": what the status and the heartbeat report.
std::string_view status_text(HoldReason reason);
// The variant's own name ("Quota", "PausedByOwner", ...).
std::string_view debug_name(HoldReason reason);

class ApiError : public ErrorPayload {
 public:
  enum class Kind {
    Unauthorized,  // the token is missing, unknown or revoked
    Refused,       // this request will never be accepted in this form
    Hold,          // uploads wait for a condition on the server's side
    HashMismatch,  // the bytes did not match the declared hash or part layout
    UploadGone,    // the server-side upload no longer exists or is complete
    BadCode,       // the one-time enrolment code was not accepted
    Transient,     // worth retrying, after `after` when the server asked
  };

  static ApiError unauthorized(std::string msg) { return ApiError(Kind::Unauthorized, std::move(msg)); }
  static ApiError refused(std::string msg) { return ApiError(Kind::Refused, std::move(msg)); }
  static ApiError hold(HoldReason reason, std::string msg) {
    ApiError e(Kind::Hold, std::move(msg));
    e.reason_ = reason;
    return e;
  }
  static ApiError hash_mismatch(std::string msg) { return ApiError(Kind::HashMismatch, std::move(msg)); }
  static ApiError upload_gone(std::string msg) { return ApiError(Kind::UploadGone, std::move(msg)); }
  static ApiError bad_code(std::string msg) { return ApiError(Kind::BadCode, std::move(msg)); }
  static ApiError transient(std::string msg, std::optional<std::chrono::seconds> after = std::nullopt) {
    ApiError e(Kind::Transient, std::move(msg));
    e.after_ = after;
    return e;
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The one message text every kind carries.
  const std::string& message() const { return message_; }
  // Meaningful for Hold only (Quota otherwise).
  HoldReason reason() const { return reason_; }
  // The delay the server asked for; set for Transient only.
  std::optional<std::chrono::seconds> after() const { return after_; }

  // How the error is shown: "refused: {msg}", the message alone for Hold and
  // Transient, and so on.
  std::string display() const;
  // Diagnostics: Refused("msg"), Hold { reason: Quota, msg: "..." },
  // Transient { msg: "...", after: Some(120s) }.
  std::string debug() const;

  // The program's general error carrying this one as its payload, with the
  // display form as its message.
  Error to_error() const { return Error::with_payload(display(), *this); }

  bool operator==(const ApiError& other) const {
    return kind_ == other.kind_ && message_ == other.message_ && reason_ == other.reason_ && after_ == other.after_;
  }

 private:
  ApiError(Kind kind, std::string msg) : kind_(kind), message_(std::move(msg)) {}

  Kind kind_;
  std::string message_;
  HoldReason reason_ = HoldReason::Quota;
  std::optional<std::chrono::seconds> after_;
};

std::string_view kind_name(ApiError::Kind kind);

// Like Result, a dropped ApiResult does not compile.
template <class T>
using ApiResult = Expected<T, ApiError>;

// Maps a server answer whose status is not 2xx onto an ApiError. `text` is
// the whole body already decoded (empty when it could not be read), `delay`
// the answer's Retry-After, `label` the call's short name that begins the
// message. Pure; cannot fail.
ApiError api_error_from_answer(std::uint16_t status, std::string_view text,
                               std::optional<std::chrono::seconds> delay, std::string_view label);

}  // namespace vi
