/*
 * Checks api_error_from_answer against a decision table of status, body code and Retry-After, then
 * the display and debug texts, the hold-reason names and how an ApiError travels inside the
 * general Error chain. Each table row drives one parameterised test that compares the whole mapped
 * ApiError, so kind, message, hold reason and delay must all match at once. The numbered row
 * groups follow the mapping's rules in order, so an earlier rule such as INVALID_CODE overrides
 * any status handled later. The body rows also pin how the text is read as JSON: one top-level
 * object, last duplicate key wins, only white space around it.
 */
#include "api/api_error.h"

#include <gtest/gtest.h>

#include <string>

namespace vi {
namespace {

using namespace std::chrono_literals;
using Kind = ApiError::Kind;

// One table row. `name` becomes the test's name suffix, so it must be unique and contain only
// letters, digits and underscores. `delay` plays the answer's Retry-After. `expected` is compared
// with operator==, which includes the delay, so a row that expects no delay fails if the mapping
// keeps one.
struct MappingCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  std::optional<std::chrono::seconds> delay;
  ApiError expected;
};

// Builds the server's error shape by plain concatenation with no escaping, so `code` and `message`
// must hold no quote or backslash. The default message "m" is why most rows expect kLabel + "m".
std::string error_body(std::string_view code, std::string_view message = "m") {
  return std::string(R"({"code":")") + std::string(code) + R"(","message":")" + std::string(message) + R"("})";
}

class ApiErrorMapping : public ::testing::TestWithParam<MappingCase> {};

// All rows share the label "upload (part)". The mapping joins label and detail with ": ", which is
// why every expected message starts with kLabel.
TEST_P(ApiErrorMapping, MapsStatusCodeAndDetail) {
  const MappingCase& c = GetParam();
  const ApiError got = api_error_from_answer(c.status, c.body, c.delay, "upload (part)");
  // On failure both debug forms are printed, since the default printer would not show the fields
  // that differ.
  EXPECT_EQ(got, c.expected) << "got " << got.debug() << "\nwant " << c.expected.debug();
}

// The label plus the separator the mapping inserts; a row's expected message is this prefix
// followed by the body's detail or by "HTTP <status>".
const std::string kLabel = "upload (part): ";

// Worked cases: 401 with an empty body has no detail, so the message falls back to "HTTP 401".
// REVOKED counts as Unauthorized only with 409; the same code is a refusal with 403 and transient
// with 503. IN_PROGRESS with 409 and no Retry-After gets 30 s, while 5 s from the server is kept.
// A 402 without a known code is transient, not a hold. In "duplicate_code" the last "code" wins,
// so the row becomes a Quota hold. There is no "message", so the detail is "HTTP 402".
INSTANTIATE_TEST_SUITE_P(
    DecisionTable, ApiErrorMapping,
    ::testing::Values(
        // 1: INVALID_CODE wins over every status.
        MappingCase{"bad_code_401", 401, error_body("INVALID_CODE", "bad code"), 5s,
                    ApiError::bad_code(kLabel + "bad code")},
        MappingCase{"bad_code_400", 400, error_body("INVALID_CODE", "bad code"), {},
                    ApiError::bad_code(kLabel + "bad code")},
        MappingCase{"bad_code_500", 500, error_body("INVALID_CODE"), {}, ApiError::bad_code(kLabel + "m")},
        // 2-4: the token.
        MappingCase{"401_any_code", 401, error_body("QUOTA_EXCEEDED"), {}, ApiError::unauthorized(kLabel + "m")},
        MappingCase{"401_no_body", 401, "", {}, ApiError::unauthorized(kLabel + "HTTP 401")},
        MappingCase{"invalid_token_403", 403, error_body("INVALID_TOKEN"), {}, ApiError::unauthorized(kLabel + "m")},
        MappingCase{"revoked_409", 409, error_body("REVOKED"), {}, ApiError::unauthorized(kLabel + "m")},
        MappingCase{"revoked_403", 403, error_body("REVOKED"), {}, ApiError::refused(kLabel + "m")},
        MappingCase{"revoked_503", 503, error_body("REVOKED"), {}, ApiError::transient(kLabel + "m")},
        // 5-10: holds; a hold's Retry-After is dropped.
        MappingCase{"quota", 402, error_body("QUOTA_EXCEEDED"), 60s, ApiError::hold(HoldReason::Quota, kLabel + "m")},
        MappingCase{"paused_423", 423, error_body("PAUSED"), {}, ApiError::hold(HoldReason::PausedByOwner, kLabel + "m")},
        MappingCase{"paused_403", 403, error_body("PAUSED"), {}, ApiError::refused(kLabel + "m")},
        MappingCase{"deletion_423", 423, error_body("ACCOUNT_DELETION_SCHEDULED"), {},
                    ApiError::hold(HoldReason::AccountDeletion, kLabel + "m")},
        MappingCase{"deletion_500", 500, error_body("ACCOUNT_DELETION_SCHEDULED"), {},
                    ApiError::transient(kLabel + "m")},
        MappingCase{"target_gone", 410, error_body("TARGET_GONE"), {}, ApiError::hold(HoldReason::TargetGone, kLabel + "m")},
        MappingCase{"owner_not_member", 403, error_body("OWNER_NOT_MEMBER"), {},
                    ApiError::hold(HoldReason::TargetGone, kLabel + "m")},
        MappingCase{"disabled", 403, error_body("INSTRUMENTS_DISABLED"), {}, ApiError::hold(HoldReason::Disabled, kLabel + "m")},
        MappingCase{"owner_not_allowed", 403, error_body("OWNER_NOT_ALLOWED"), {},
                    ApiError::hold(HoldReason::OwnerNotAllowed, kLabel + "m")},
        // 11-12: bytes and server-side uploads.
        MappingCase{"checksum", 422, error_body("CHECKSUM_MISMATCH"), {}, ApiError::hash_mismatch(kLabel + "m")},
        MappingCase{"id_reused", 409, error_body("UPLOAD_ID_REUSED"), {}, ApiError::hash_mismatch(kLabel + "m")},
        MappingCase{"part_range", 400, error_body("PART_OUT_OF_RANGE"), {}, ApiError::hash_mismatch(kLabel + "m")},
        MappingCase{"part_size", 413, error_body("PART_EXCEEDS_SIZE"), {}, ApiError::hash_mismatch(kLabel + "m")},
        MappingCase{"size_mismatch", 400, error_body("SIZE_MISMATCH"), {}, ApiError::upload_gone(kLabel + "m")},
        MappingCase{"already_stored", 409, error_body("ALREADY_STORED"), {}, ApiError::upload_gone(kLabel + "m")},
        MappingCase{"not_found", 404, error_body("UPLOAD_NOT_FOUND"), {}, ApiError::upload_gone(kLabel + "m")},
        // 13: a conflict in progress waits 30 s unless told otherwise.
        MappingCase{"in_progress", 409, error_body("IN_PROGRESS"), {}, ApiError::transient(kLabel + "m", 30s)},
        MappingCase{"in_progress_retry", 409, error_body("IN_PROGRESS"), 5s, ApiError::transient(kLabel + "m", 5s)},
        MappingCase{"in_progress_503", 503, error_body("IN_PROGRESS"), {}, ApiError::transient(kLabel + "m")},
        // 14: refusals; their Retry-After is dropped.
        MappingCase{"400", 400, error_body("X"), 9s, ApiError::refused(kLabel + "m")},
        MappingCase{"403", 403, "", {}, ApiError::refused(kLabel + "HTTP 403")},
        MappingCase{"404", 404, "", {}, ApiError::refused(kLabel + "HTTP 404")},
        MappingCase{"409", 409, "", {}, ApiError::refused(kLabel + "HTTP 409")},
        MappingCase{"413", 413, "", {}, ApiError::refused(kLabel + "HTTP 413")},
        MappingCase{"422", 422, "", {}, ApiError::refused(kLabel + "HTTP 422")},
        MappingCase{"423_unknown", 423, error_body("SOMETHING"), {}, ApiError::refused(kLabel + "m")},
        // 15: everything else is transient with the server's delay.
        MappingCase{"429_retry", 429, error_body("SLOW_DOWN"), 120s, ApiError::transient(kLabel + "m", 120s)},
        MappingCase{"502_html", 502, "<html>bad gateway</html>", {}, ApiError::transient(kLabel + "HTTP 502")},
        MappingCase{"503_zero_delay", 503, "", 0s, ApiError::transient(kLabel + "HTTP 503", 0s)},
        MappingCase{"302", 302, "", {}, ApiError::transient(kLabel + "HTTP 302")},
        MappingCase{"402_plain", 402, "", {}, ApiError::transient(kLabel + "HTTP 402")},
        MappingCase{"405", 405, "", {}, ApiError::transient(kLabel + "HTTP 405")},
        MappingCase{"408", 408, "", {}, ApiError::transient(kLabel + "HTTP 408")},
        MappingCase{"410", 410, "", {}, ApiError::transient(kLabel + "HTTP 410")},
        // Codes match byte for byte only.
        MappingCase{"lower_case_code", 500, error_body("quota_exceeded"), {}, ApiError::transient(kLabel + "m")},
        MappingCase{"blank_in_code", 500, error_body(" QUOTA_EXCEEDED"), {}, ApiError::transient(kLabel + "m")},
        MappingCase{"numeric_code", 402, R"({"code":7,"message":"m"})", {}, ApiError::transient(kLabel + "m")},
        // The detail: "message" first, "error" only when "message" is absent.
        MappingCase{"empty_message_error", 500, R"({"message":"","error":"e"})", {},
                    ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"numeric_message_error", 500, R"({"message":5,"error":"e"})", {},
                    ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"null_message_error", 500, R"({"message":null,"error":"e"})", {},
                    ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"only_error", 500, R"({"error":"e"})", {}, ApiError::transient(kLabel + "e")},
        MappingCase{"blank_error", 500, R"({"error":" \t\u3000"})", {}, ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"message_with_blanks", 500, R"({"message":"  spaced  "})", {},
                    ApiError::transient(kLabel + "  spaced  ")},
        MappingCase{"nested_message_not_used", 500, R"({"detail":{"message":"inner"}})", {},
                    ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"object_message", 500, R"({"message":{"text":"x"},"error":"e"})", {},
                    ApiError::transient(kLabel + "HTTP 500")},
        // Duplicate keys count with their last value.
        MappingCase{"duplicate_code", 402, R"({"code":"X","code":"QUOTA_EXCEEDED"})", {},
                    ApiError::hold(HoldReason::Quota, kLabel + "HTTP 402")},
        MappingCase{"duplicate_message", 500, R"({"message":"first","message":"second"})", {},
                    ApiError::transient(kLabel + "second")},
        MappingCase{"duplicate_message_last_blank", 500, R"({"message":"first","message":" "})", {},
                    ApiError::transient(kLabel + "HTTP 500")},
        // Bodies that are not one object.
        MappingCase{"array_body", 402, R"([{"code":"QUOTA_EXCEEDED"}])", {}, ApiError::transient(kLabel + "HTTP 402")},
        MappingCase{"string_body", 500, R"("QUOTA_EXCEEDED")", {}, ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"empty_body", 500, "", {}, ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"trailing_garbage", 402, R"({"code":"QUOTA_EXCEEDED"} x)", {},
                    ApiError::transient(kLabel + "HTTP 402")},
        // Nothing but white space may follow the value; a NUL byte is no
        // white space, and neither is what comes after it.
        MappingCase{"nul_then_text", 400, std::string(R"({"code":"QUOTA_EXCEEDED","message":"m"})") + '\0' + "more",
                    {}, ApiError::refused(kLabel + "HTTP 400")},
        MappingCase{"trailing_nul", 503, error_body("INVALID_TOKEN") + '\0', {}, ApiError::transient(kLabel + "HTTP 503")},
        MappingCase{"nul_inside_string", 402, std::string(R"({"code":"QUOTA_EXCEEDED","message":"a)") + '\0' + R"(b"})",
                    {}, ApiError::transient(kLabel + "HTTP 402")},
        // U+FEFF is not white space: a text that still begins with one is
        // no JSON (its mark, if any, was already taken off when decoding).
        MappingCase{"byte_order_mark_in_text", 402, "\xEF\xBB\xBF{\"code\":\"QUOTA_EXCEEDED\"}", {},
                    ApiError::transient(kLabel + "HTTP 402")},
        MappingCase{"white_space_around", 402, " \n{\"code\":\"QUOTA_EXCEEDED\"}\r\n ", {},
                    ApiError::hold(HoldReason::Quota, kLabel + "HTTP 402")},
        MappingCase{"deep_nesting", 500, std::string(100000, '[') + std::string(100000, ']'), {},
                    ApiError::transient(kLabel + "HTTP 500")},
        MappingCase{"deep_member", 402,
                    R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"code":"QUOTA_EXCEEDED"})", {},
                    ApiError::hold(HoldReason::Quota, kLabel + "HTTP 402")}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

// The label comes from the caller, not from the kind: "enrol", then ": ", then the body's message
// gives "enrol: bad code".
TEST(ApiError, LabelBeginsTheMessage) {
  const ApiError e = api_error_from_answer(401, error_body("INVALID_CODE", "bad code"), std::nullopt, "enrol");
  EXPECT_EQ(e.kind(), Kind::BadCode);
  EXPECT_EQ(e.message(), "enrol: bad code");
}

// Hold and Transient show the message alone, and a Transient's delay never appears in the display
// text. The other kinds put a fixed phrase before it.
TEST(ApiError, DisplayForms) {
  EXPECT_EQ(ApiError::unauthorized("x").display(), "the instrument token was rejected (revoked or unknown): x");
  EXPECT_EQ(ApiError::refused("x").display(), "refused: x");
  EXPECT_EQ(ApiError::hold(HoldReason::Disabled, "x").display(), "x");
  EXPECT_EQ(ApiError::hash_mismatch("x").display(), "the file's bytes did not match its hash: x");
  EXPECT_EQ(ApiError::upload_gone("x").display(), "the server-side upload is gone: x");
  EXPECT_EQ(ApiError::bad_code("x").display(), "enrolment code not accepted: x");
  EXPECT_EQ(ApiError::transient("x", 5s).display(), "x");
}

// The message is quoted, with the quote and newline escaped. The delay is printed as Some(...) or
// None. A zero delay prints as 0ns while 120 seconds prints as 120s, so these expectations depend
// on that exact duration formatting.
TEST(ApiError, DebugForms) {
  EXPECT_EQ(ApiError::refused("a \"b\"\n").debug(), R"(Refused("a \"b\"\n"))");
  EXPECT_EQ(ApiError::hold(HoldReason::PausedByOwner, "m").debug(), R"(Hold { reason: PausedByOwner, msg: "m" })");
  EXPECT_EQ(ApiError::transient("m", 120s).debug(), R"(Transient { msg: "m", after: Some(120s) })");
  EXPECT_EQ(ApiError::transient("m", 0s).debug(), R"(Transient { msg: "m", after: Some(0ns) })");
  EXPECT_EQ(ApiError::transient("m").debug(), R"(Transient { msg: "m", after: None })");
}

TEST(ApiError, HoldReasonTexts) {
  // Every HoldReason paired with the text the status and heartbeat report. A new variant needs a
  // row here for its text to be checked.
  const std::pair<HoldReason, std::string_view> table[] = {
      {HoldReason::Quota, "quota"},
      {HoldReason::PausedByOwner, "paused"},
      {HoldReason::TargetGone, "target_gone"},
      {HoldReason::Disabled, "disabled"},
      {HoldReason::AccountDeletion, "account_deletion"},
      {HoldReason::OwnerNotAllowed, "owner_not_allowed"},
  };
  for (const auto& [reason, text] : table) EXPECT_EQ(status_text(reason), text);
  // debug_name gives the variant's own spelling, unlike the lower-case status text.
  EXPECT_EQ(debug_name(HoldReason::AccountDeletion), "AccountDeletion");
}

// to_error wraps the ApiError with its display text as the message. context then adds "enrolment"
// in front, and chain joins the two with ": ".
TEST(ApiError, TravelsInsideTheGeneralErrorChain) {
  const Error e = ApiError::bad_code("enrol: bad code").to_error().context("enrolment");
  EXPECT_EQ(e.chain(), "enrolment: enrolment code not accepted: enrol: bad code");
  // find recovers the typed payload from the chain. The pointer is asserted non-null before it is
  // used, so a missing payload fails the test rather than crashing it.
  const ApiError* found = e.find<ApiError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind(), Kind::BadCode);
}

}  // namespace
}  // namespace vi
