/*
 * Checks each answer reader against a table of JSON bodies, where every case must either be
 * accepted with an exact one-line summary or be refused with an exact message. The `as` adapter
 * pairs each reader with a describing lambda to make one function from body to
 * Result<std::string>. A single parameterized test can then compare plain text for every record
 * type. Absent optional fields print as "-", and the position suffix of a refusal is cut before
 * comparing. A separate test puts very deep nesting both where it is skipped and where it would be
 * kept.
 */
#include "api/upload_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace vi {
namespace {

// One body read as one record: accepted, or refused with this message.
struct RecordCase {
  // Also becomes the generated test's name through the instantiation's name function, so each must
  // be unique and made only of letters, digits and underscores.
  const char* name;
  std::function<Result<std::string>(std::string_view)> read;  // a summary of what was read
  std::string body;
  std::string expected;  // the summary, or "error: " + the reader's message
};

// Each opt overload prints an optional field with "-" for absent, so an absent field and a present
// empty string print differently.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
// Dumps compactly, so an object id shows as {"a":1} in the summary, as the upload_id_object case
// expects.
std::string opt(const std::optional<nlohmann::json>& v) { return v ? v->dump() : "-"; }

// Every field is printed in a fixed order whether set or not, so a record with nothing set yields
// exactly kEmptyUpload. The raw field goes through raw_upload_id_text, which the cases show giving
// "17" for a number and "abc" for a string.
std::string summary(const InstrumentUpload& u) {
  return "id=" + opt(u.id) + " path=" + opt(u.path) + " size=" + opt(u.size) + " version=" + opt(u.version_id) +
         " raw=" + opt(raw_upload_id_text(u)) + " locked=" + opt(u.locked) + " lockError=" + opt(u.lock_error);
}

// T is deduced from the reader's function pointer, so each reader needs a describe lambda taking
// that type. VI_ASSIGN hands back the reader's error untouched, so a refusal reaches the table
// with the reader's own message, and describe runs only on success.
template <class T, class F>
std::function<Result<std::string>(std::string_view)> as(Result<T> (*reader)(std::string_view), F describe) {
  return [reader, describe](std::string_view body) -> Result<std::string> {
    VI_ASSIGN(r, reader(body));
    return describe(r);
  };
}

// The cases show this reader taking either an object with etag or a one-element array, and
// ignoring unknown keys.
const auto part = as(read_part_answer, [](const PartAnswer& a) { return "etag=" + a.etag; });
const auto server_part = as(read_server_part, [](const ServerPart& p) {
  return "n=" + std::to_string(p.part_number) + " etag=" + p.etag + " size=" + opt(p.size);
});
// Each part prints as "number:etag," with its trailing comma, so parts 1 and 2 give
// "parts=1:a,2:b," and no parts give "parts=".
const auto resume = as(read_resume_answer, [](const ResumeAnswer& a) {
  std::string s = "parts=";
  for (const auto& p : a.parts) s += std::to_string(p.part_number) + ":" + p.etag + ",";
  return s + " upload=" + (a.upload ? summary(*a.upload) : "-") + " replayed=" + opt(a.replayed);
});
const auto uploaded = as(read_uploaded,
                         [](const Uploaded& a) { return summary(a.upload) + " replayed=" + opt(a.replayed); });
// Only whether an upload is present is shown, not its content.
const auto start = as(read_start_answer, [](const StartAnswer& a) {
  return "id=" + opt(a.multipart_id) + " partSize=" + opt(a.part_size) + " maxParts=" + opt(a.max_parts) +
         " upload=" + (a.upload ? "yes" : "-");
});
const auto upload = as(read_instrument_upload, [](const InstrumentUpload& u) { return summary(u); });

// Used wherever a reader accepts a record that sets no upload field, such as "{}" or "[]".
const std::string kEmptyUpload = "id=- path=- size=- version=- raw=- locked=- lockError=-";

class AnswerRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(AnswerRecords, AcceptOrRefuse) {
  const RecordCase& c = GetParam();
  const Result<std::string> got = c.read(c.body);
  // The reader's position suffix is its own business; the message is ours.
  std::string text = got ? *got : "error: " + got.error().message();
  // Only a refusal is cut, so a successful summary that happened to contain " at line " is
  // compared whole.
  if (const auto at = text.find(" at line "); !got && at != std::string::npos) text.resize(at);
  EXPECT_EQ(text, c.expected) << c.body;
}

// Numbers past 18446744073709551615 come back as floating point, so start_over_u64 expects a type
// error naming 1.8446744073709552e19 rather than an overflow message.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerRecords,
    ::testing::Values(
        RecordCase{"part_object", part, R"({"etag":"abc"})", "etag=abc"},
        RecordCase{"part_array", part, R"(["abc"])", "etag=abc"},
        RecordCase{"part_empty_object", part, "{}", "error: missing field `etag`"},
        RecordCase{"part_empty_array", part, "[]",
                   "error: invalid length 0, expected struct R with 1 element"},
        RecordCase{"part_duplicate", part, R"({"etag":"a","etag":"a"})",
                   "error: duplicate field `etag`"},
        RecordCase{"part_extra_key", part, R"({"etag":"a","extra":{"x":[1,2]}})", "etag=a"},
        RecordCase{"part_capital_key", part, R"({"Etag":"a"})", "error: missing field `etag`"},
        RecordCase{"part_null", part, "null", "error: invalid type: null, expected struct R"},
        RecordCase{"part_empty_body", part, "", "error: EOF while parsing a value"},
        RecordCase{"part_trailing_value", part, R"({"etag":"a"} {})",
                   "error: trailing characters"},
        RecordCase{"part_trailing_space", part, "{\"etag\":\"a\"}\r\n \n", "etag=a"},
        RecordCase{"server_part", server_part, R"({"partNumber":3,"etag":"e"})", "n=3 etag=e size=-"},
        RecordCase{"server_part_negative", server_part, R"({"partNumber":-1,"etag":"e"})",
                   "error: invalid value: integer `-1`, expected u64"},
        RecordCase{"server_part_float", server_part, R"({"partNumber":1.0,"etag":"e"})",
                   "error: invalid type: floating point `1.0`, expected u64"},
        RecordCase{"server_part_string", server_part, R"({"partNumber":"3","etag":"e"})",
                   "error: invalid type: string \"3\", expected u64"},
        RecordCase{"server_part_array", server_part, R"([3,"e"])", "n=3 etag=e size=-"},
        RecordCase{"server_part_short", server_part, "[3]",
                   "error: invalid length 1, expected struct ServerPart with 3 elements"},
        RecordCase{"server_part_first_missing_named", server_part, "{}",
                   "error: missing field `partNumber`"},
        RecordCase{"resume_empty", resume, "{}", "parts= upload=- replayed=-"},
        RecordCase{"resume_null_parts", resume, R"({"parts":null})",
                   "error: invalid type: null, expected a sequence"},
        RecordCase{"resume_null_upload", resume, R"({"parts":[],"upload":null})", "parts= upload=- replayed=-"},
        RecordCase{"resume_parts", resume, R"({"parts":[{"partNumber":1,"etag":"a","size":5},[2,"b"]]})",
                   "parts=1:a,2:b, upload=- replayed=-"},
        RecordCase{"uploaded_empty", uploaded, "{}", kEmptyUpload + " replayed=-"},
        RecordCase{"uploaded_empty_array", uploaded, "[]", kEmptyUpload + " replayed=-"},
        RecordCase{"uploaded_null_upload", uploaded, R"({"upload":null})",
                   "error: invalid type: null, expected struct InstrumentUpload"},
        RecordCase{"uploaded_fields", uploaded,
                   R"({"upload":{"versionId":"x","rawUploadId":17,"locked":true},"replayed":false})",
                   "id=- path=- size=- version=x raw=17 locked=true lockError=- replayed=false"},
        RecordCase{"start", start, R"({"multipartId":"m","partSize":5})", "id=m partSize=5 maxParts=- upload=-"},
        RecordCase{"start_max_u64", start, R"({"multipartId":"m","partSize":18446744073709551615})",
                   "id=m partSize=18446744073709551615 maxParts=- upload=-"},
        RecordCase{"start_over_u64", start, R"({"multipartId":"m","partSize":18446744073709551616})",
                   "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        RecordCase{"start_empty_array", start, "[]", "id=- partSize=- maxParts=- upload=-"},
        RecordCase{"upload_id_object", upload, R"({"id":{"a":1}})",
                   R"(id={"a":1} path=- size=- version=- raw=- locked=- lockError=-)"},
        RecordCase{"upload_id_number", upload, R"({"id":7})", "id=7 path=- size=- version=- raw=- locked=- lockError=-"},
        RecordCase{"upload_id_null", upload, R"({"id":null})", kEmptyUpload},
        RecordCase{"upload_raw_string", upload, R"({"rawUploadId":"abc","path":"p","lockError":"no"})",
                   "id=- path=p size=- version=- raw=abc locked=- lockError=no"},
        RecordCase{"upload_too_many_elements", upload, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]",
                   "error: invalid type: integer `2`, expected a string"}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// Skipping an unknown key must cope with 100000 levels of nesting, while the same text where the
// value is kept must be refused; neither may crash.
TEST(AnswerRecords, DeepNestingIsNoCrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Skipped under an unknown key, or refused where it would be kept.
  EXPECT_TRUE(read_part_answer(R"({"etag":"a","x":)" + deep + "}").has_value());
  // Only the refusal is required here; its message is not checked.
  EXPECT_FALSE(read_instrument_upload(R"({"id":)" + deep + "}").has_value());
}

}  // namespace
}  // namespace vi
