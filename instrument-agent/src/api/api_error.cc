#include "api/api_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vi {

namespace {

std::string duration_debug(std::chrono::seconds d) {
  return d.count() == 0 ? std::string("0ns") : fmt::format("{}s", d.count());
}

bool is_blank(std::string_view s) {
  // White space in the Unicode sense; ASCII and the common non-ASCII spaces.
  static constexpr std::string_view kSpaces[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      s.remove_prefix(1);
      continue;
    }
    bool matched = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Reads the three members an error body may carry without building the
// document, so a huge or deeply nested body costs no memory. For each of
// "code", "message" and "error" at the top level it keeps the last value:
// its text when it is a string, or the fact that it is something else.
class ErrorBodyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Member {
    bool present = false;
    bool is_string = false;
    std::string text;
  };

  Member code, message, error;
  bool top_is_object = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& val) override { return scalar(&val); }
  bool binary(binary_t&) override { return scalar(nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    begin_container();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    begin_container();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& val) override {
    if (depth_ == 1 && top_is_object) {
      if (val == "code") {
        current_ = &code;
      } else if (val == "message") {
        current_ = &message;
      } else if (val == "error") {
        current_ = &error;
      } else {
        current_ = nullptr;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  void begin_container() {
    scalar(nullptr);
    ++depth_;
  }
  // A value of the member the last key named (at the top level only).
  bool scalar(const std::string* text) {
    if (depth_ == 1 && current_ != nullptr) {
      current_->present = true;
      current_->is_string = text != nullptr;
      current_->text = text != nullptr ? *text : std::string();
      current_ = nullptr;
    }
    return true;
  }

  int depth_ = 0;
  Member* current_ = nullptr;
};

}  // namespace

std::string_view status_text(HoldReason reason) {
  switch (reason) {
    case HoldReason::Quota: return "quota";
    case HoldReason::PausedByOwner: return "paused";
    case HoldReason::TargetGone: return "target_gone";
    case HoldReason::Disabled: return "disabled";
    case HoldReason::AccountDeletion: return "account_deletion";
    case HoldReason::OwnerNotAllowed: return "owner_not_allowed";
  }
  return "quota";
}

std::string_view debug_name(HoldReason reason) {
  switch (reason) {
    case HoldReason::Quota: return "Quota";
    case HoldReason::PausedByOwner: return "PausedByOwner";
    case HoldReason::TargetGone: return "TargetGone";
    case HoldReason::Disabled: return "Disabled";
    case HoldReason::AccountDeletion: return "AccountDeletion";
    case HoldReason::OwnerNotAllowed: return "OwnerNotAllowed";
  }
  return "Quota";
}

std::string_view kind_name(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::Unauthorized: return "Unauthorized";
    case ApiError::Kind::Refused: return "Refused";
    case ApiError::Kind::Hold: return "Hold";
    case ApiError::Kind::HashMismatch: return "HashMismatch";
    case ApiError::Kind::UploadGone: return "UploadGone";
    case ApiError::Kind::BadCode: return "BadCode";
    case ApiError::Kind::Transient: return "Transient";
  }
  return "Transient";
}

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Unauthorized: return "the instrument token was rejected (revoked or unknown): " + message_;
    case Kind::Refused: return "refused: " + message_;
    case Kind::HashMismatch: return "the file's bytes did not match its hash: " + message_;
    case Kind::UploadGone: return "the server-side upload is gone: " + message_;
    case Kind::BadCode: return "enrolment code not accepted: " + message_;
    case Kind::Hold:
    case Kind::Transient: return message_;
  }
  return message_;
}

std::string ApiError::debug() const {
  switch (kind_) {
    case Kind::Hold:
      return fmt::format("Hold {{ reason: {}, msg: {} }}", debug_name(reason_), quoted_form(message_));
    case Kind::Transient:
      return fmt::format("Transient {{ msg: {}, after: {} }}", quoted_form(message_),
                         after_ ? "Some(" + duration_debug(*after_) + ")" : std::string("None"));
    default:
      return fmt::format("{}({})", kind_name(kind_), quoted_form(message_));
  }
}

ApiError api_error_from_answer(std::uint16_t status, std::string_view text, std::optional<std::chrono::seconds> delay,
                               std::string_view label) {
  ErrorBodyReader body;
  bool parsed = false;
  // The parser would quietly skip a leading U+FEFF, which is not JSON white
  // space (the body's own byte-order mark is gone by now), and it takes a NUL
  // byte for the end of the input, so whatever follows one would go unread.
  // A JSON text holds no NUL byte anywhere: not in a value, not in a string
  // (control characters must be escaped) and not in the white space around.
  if (!text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos) {
    try {
      parsed = nlohmann::json::sax_parse(text, &body, nlohmann::json::input_format_t::json, true, false);
    } catch (...) {
      parsed = false;
    }
  }
  std::string code;
  std::optional<std::string> detail;
  if (parsed && body.top_is_object) {
    if (body.code.is_string) code = body.code.text;
    const ErrorBodyReader::Member& candidate = body.message.present ? body.message : body.error;
    if (candidate.is_string && !is_blank(candidate.text)) detail = candidate.text;
  }
  const std::string msg = fmt::format("{}: {}", label, detail ? *detail : fmt::format("HTTP {}", status));

  if (code == "INVALID_CODE") return ApiError::bad_code(msg);
  if (status == 401 || code == "INVALID_TOKEN" || (status == 409 && code == "REVOKED")) {
    return ApiError::unauthorized(msg);
  }
  if (code == "QUOTA_EXCEEDED") return ApiError::hold(HoldReason::Quota, msg);
  if (status == 423 && code == "PAUSED") return ApiError::hold(HoldReason::PausedByOwner, msg);
  if (status == 423 && code == "ACCOUNT_DELETION_SCHEDULED") return ApiError::hold(HoldReason::AccountDeletion, msg);
  if (code == "TARGET_GONE" || code == "OWNER_NOT_MEMBER") return ApiError::hold(HoldReason::TargetGone, msg);
  if (code == "INSTRUMENTS_DISABLED") return ApiError::hold(HoldReason::Disabled, msg);
  if (code == "OWNER_NOT_ALLOWED") return ApiError::hold(HoldReason::OwnerNotAllowed, msg);
  if (code == "CHECKSUM_MISMATCH" || code == "UPLOAD_ID_REUSED" || code == "PART_OUT_OF_RANGE" ||
      code == "PART_EXCEEDS_SIZE") {
    return ApiError::hash_mismatch(msg);
  }
  if (code == "SIZE_MISMATCH" || code == "ALREADY_STORED" || code == "UPLOAD_NOT_FOUND") {
    return ApiError::upload_gone(msg);
  }
  if (status == 409 && code == "IN_PROGRESS") return ApiError::transient(msg, delay ? *delay : std::chrono::seconds(30));
  if (status == 400 || status == 403 || status == 404 || status == 409 || status == 413 || status == 422 ||
      status == 423) {
    return ApiError::refused(msg);
  }
  return ApiError::transient(msg, delay);
}

}  // namespace vi
