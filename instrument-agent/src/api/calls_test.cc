/*
 * Runs each call against an in-process fake server. The tests check what reached the wire (method,
 * path, query, headers, body) and, through a recording wrapper, what the call asked the client for
 * (header order, deadline). The first group covers successful calls, including a full multipart
 * start, parts, resume, finish and abort. CallFailures covers refused connections, missed
 * deadlines, cut or stalled bodies, error statuses, 2xx bodies that are not the expected record,
 * an answer-size limit, and an address or token from which no request can be built. Expected
 * errors are compared as whole ApiErrors, or by kind and label prefix where the message holds
 * system text.
 */
#include "api/calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "platform/sha256.h"
#include "testing/fake_server.h"

namespace vi {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// A well-formed 64-character digest that does not match the bytes the tests send, so an upload
// declaring it is answered with a hash mismatch.
const std::string kSha = std::string(64, 'a');
const std::string kUploadId = "0b8f4a52-6f57-4c38-9f0e-3a1f7c1f2d11";
const std::string kMtime = "2026-12-14T10:20:30.123Z";

// The digest text that the callers hand to the calls (the hashing itself sits
// in the upload layer above).
std::string sha256_hex(std::string_view bytes) {
  // Two lower-case hex digits per digest byte; SHA-256's 32 bytes give the 64 characters the
  // server expects.
  std::string text;
  for (std::uint8_t b : platform::Sha256::digest(bytes.data(), bytes.size())) text += fmt::format("{:02x}", b);
  return text;
}

// Passes requests on to the real client and keeps a copy of each, so tests
// see what the calls asked for (header order, deadline) besides the wire.
class RecordingClient : public platform::HttpClient {
 public:
  explicit RecordingClient(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
  // The copy is stored with its body cleared, so large uploads are not kept twice; bodies are
  // checked on the server side instead. The lock is released before forwarding, so a slow send
  // does not block last().
  platform::HttpResult send(const platform::HttpRequest& request) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      requests_.back().body = {};
    }
    return inner_->send(request);
  }
  // Delegated, so error messages built from the client's description read as they would without
  // the wrapper.
  std::string describe() const override { return inner_->describe(); }
  // Returns a copy under the lock. It must only be called after at least one send.
  platform::HttpRequest last() const {
    std::lock_guard lock(mu_);
    return requests_.back();
  }

 private:
  std::shared_ptr<platform::HttpClient> inner_;
  // Mutable so that the const last() can lock it.
  mutable std::mutex mu_;
  std::vector<platform::HttpRequest> requests_;
};

class Calls : public ::testing::Test {
 protected:
  // The base URL gets a leading blank and a trailing "// ", so every call through api_ also checks
  // that the server address is normalised. The client's deadline is 2 s.
  Calls() {
    auto client = build_http_client(2s);
    EXPECT_TRUE(client.has_value());
    recording_ = std::make_shared<RecordingClient>(*client);
    api_ = std::make_unique<ApiClient>(recording_, " " + server_.base_url() + "// ", "test-token");
  }

  // Returns an empty record when nothing arrived, so the checks that follow fail rather than
  // crash.
  RecordedRequest only_request() {
    const auto all = server_.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // The agent's headers, checked on every authenticated call.
  static void expect_agent_headers(const RecordedRequest& r) {
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(r.header("X-Client-Type"), "instrument-agent");
    EXPECT_EQ(r.header("User-Agent"), "vestrana-instrument/0.1.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
  }

  // Read from the recording wrapper, so it lists only the headers the call added, in order.
  // Transport headers such as Content-Length are not in it.
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : recording_->last().headers) names.push_back(h.name);
    return names;
  }

  // Declared first, so it is destroyed last and outlives both clients that point at it.
  FakeServer server_;
  std::shared_ptr<RecordingClient> recording_;
  std::unique_ptr<ApiClient> api_;
};

TEST_F(Calls, FetchConfig) {
  server_.set_instrument({{"name", "HPLC 1"}, {"heartbeatSeconds", 30}});
  auto answer = fetch_config(*api_);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  ASSERT_TRUE(answer->instrument.has_value());
  EXPECT_EQ(answer->instrument->name, "HPLC 1");
  EXPECT_EQ(answer->instrument->heartbeat_seconds, 30u);

  const auto r = only_request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/instrument/config");
  EXPECT_EQ(r.query, "");
  expect_agent_headers(r);
  // No deadline is set for this call, so the default standard deadline of 60 s reaches the client.
  EXPECT_EQ(recording_->last().timeout, 60s);
}

TEST_F(Calls, PostHeartbeat) {
  HeartbeatBody body;
  body.agent_version = "0.1.0";
  body.hostname = "lab-pc";
  body.os = "linux-x86_64";
  auto answer = post_heartbeat(*api_, body);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  const auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/instrument/heartbeat");
  expect_agent_headers(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, heartbeat_body_text(body));
  // Content-Length must equal the bytes actually sent, here the compact heartbeat text.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(recording_->last().timeout, 60s);
}

TEST_F(Calls, PutUpload) {
  const std::string bytes = "a,b\n1,2\n";
  const std::string sha = sha256_hex(bytes);
  auto answer = put_upload(*api_, "Plate 1/a&b.csv", sha, kUploadId, kMtime, bytes);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->upload.path, "Plate 1/a&b.csv");
  EXPECT_EQ(answer->replayed, false);

  const auto r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/api/instrument/upload");
  EXPECT_EQ(r.query, "path=Plate+1%2Fa%26b.csv");
  expect_agent_headers(r);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), "8");
  EXPECT_EQ(r.header("x-vestrana-sha256"), sha);
  EXPECT_EQ(r.header("x-vestrana-upload-id"), kUploadId);
  EXPECT_EQ(r.header("x-vestrana-source-mtime"), kMtime);
  EXPECT_EQ(r.body, bytes);
  // The order of the headers the call added, not the order on the wire.
  EXPECT_EQ(header_names(), (std::vector<std::string>{"Authorization", "X-Client-Type", "Content-Type",
                                                      "x-vestrana-sha256", "x-vestrana-upload-id",
                                                      "x-vestrana-source-mtime"}));
  EXPECT_EQ(recording_->last().timeout, 60s);
  ASSERT_TRUE(server_.stored("Plate 1/a&b.csv").has_value());
  EXPECT_EQ(server_.stored("Plate 1/a&b.csv")->bytes, bytes);
}

// 262,144 bytes is the smallest size in these tests whose deadline rises above the 60 s base, to
// 61 s (put_part below sends 262,143 bytes and gets 60 s). The non-ASCII name is sent as
// percent-encoded UTF-8 bytes.
TEST_F(Calls, PutUploadEncodesNonAsciiAndCarriesItsDeadline) {
  const std::string bytes(262'144, 'x');
  auto answer = put_upload(*api_, "r\xc3\xa9sultat.csv", sha256_hex(bytes), kUploadId, kMtime, bytes);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(only_request().query, "path=r%C3%A9sultat.csv");
  EXPECT_EQ(recording_->last().timeout, 61s);
}

TEST_F(Calls, PutUploadWithWrongHashIsAMismatch) {
  // kSha does not match "bytes", so the fake server rejects the upload. The error is checked by
  // kind and by its "upload: " label.
  auto answer = put_upload(*api_, "a.csv", kSha, kUploadId, kMtime, "bytes");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ApiError::Kind::HashMismatch);
  EXPECT_EQ(answer.error().message().rfind("upload: ", 0), 0u);
}

TEST_F(Calls, PutPart) {
  // The scripted ETag includes its quotes, and the call must return it unchanged, quotes and all.
  server_.script("PUT", "/api/instrument/upload/multipart", ScriptedAnswer::json(200, R"({"etag":"\"e12\""})"));
  const std::string bytes(262'143, 'p');
  auto answer = put_part(*api_, "m 1", kUploadId, 12, bytes);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->etag, "\"e12\"");

  const auto r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/api/instrument/upload/multipart");
  // The blank in "m 1" is encoded as "+", and the pairs keep the order the call gave them.
  EXPECT_EQ(r.query, "multipartId=m+1&uploadId=" + kUploadId + "&partNumber=12");
  expect_agent_headers(r);
  EXPECT_EQ(r.header_count("Content-Type"), 0u);
  EXPECT_EQ(r.header("Content-Length"), "262143");
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(recording_->last().timeout, 60s);
}

TEST_F(Calls, PutPartAnswerWithoutEtagIsUnexpected) {
  // The field name is matched case-sensitively: "ETag" is not "etag", so decoding fails and the
  // call reports a transient unexpected answer.
  server_.script("PUT", "/api/instrument/upload/multipart", ScriptedAnswer::json(200, R"({"ETag":"x"})"));
  auto answer = put_part(*api_, "m", kUploadId, 1, "b");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), ApiError::transient("upload (part): unexpected answer: error decoding response body"));
}

TEST_F(Calls, MultipartRoundTrip) {
  // A part size of 4 and at most 10 parts, so the 10-byte file goes up in three parts: 4, 4 and 2
  // bytes.
  server_.set_multipart_limits(4, 10);
  const std::string file = "0123456789";
  const std::string sha = sha256_hex(file);

  auto start = start_multipart(*api_, "big/file.bin", file.size(), sha, kUploadId, kMtime);
  ASSERT_TRUE(start.has_value()) << start.error().debug();
  ASSERT_TRUE(start->multipart_id.has_value());
  EXPECT_EQ(start->part_size, 4u);
  EXPECT_EQ(start->max_parts, 10u);
  const std::string id = *start->multipart_id;
  const auto create = server_.requests().back();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.path, "/api/instrument/upload/multipart");
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_EQ(create.body, R"({"action":"create","contentType":"application/octet-stream","path":"big/file.bin","sha256":")" +
                             sha + R"(","size":10,"sourceMtime":")" + kMtime + R"(","uploadId":")" + kUploadId + "\"}");

  CompletedParts parts;
  for (std::uint64_t n = 1; n <= 2; ++n) {
    // n = 1 takes bytes 0 to 3 and n = 2 takes bytes 4 to 7; the remaining "89" is sent as part 3
    // after the resume check.
    auto part = put_part(*api_, id, kUploadId, n, std::string_view(file).substr((n - 1) * 4, 4));
    ASSERT_TRUE(part.has_value()) << part.error().debug();
    parts.emplace_back(n, part->etag);
  }
  // Resuming between parts must list the two parts already stored; index 1 is part 2 with the ETag
  // just received.
  auto resume = resume_multipart(*api_, id, kUploadId);
  ASSERT_TRUE(resume.has_value()) << resume.error().debug();
  ASSERT_EQ(resume->parts.size(), 2u);
  EXPECT_EQ(resume->parts[1].part_number, 2u);
  EXPECT_EQ(resume->parts[1].etag, parts[1].second);
  const auto resumed = server_.requests().back();
  EXPECT_EQ(resumed.method, "GET");
  EXPECT_EQ(resumed.query, "multipartId=" + id + "&uploadId=" + kUploadId);
  expect_agent_headers(resumed);
  EXPECT_EQ(recording_->last().timeout, 60s);

  auto last = put_part(*api_, id, kUploadId, 3, std::string_view(file).substr(8));
  ASSERT_TRUE(last.has_value()) << last.error().debug();
  parts.emplace_back(3, last->etag);
  auto done = finish_multipart(*api_, id, kUploadId, parts);
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(done->upload.sha256, sha);
  // The finish call carries its own 900 s deadline.
  EXPECT_EQ(recording_->last().timeout, 900s);
  EXPECT_EQ(server_.requests().back().body, complete_body(id, kUploadId, parts));
  ASSERT_TRUE(server_.stored("big/file.bin").has_value());
  EXPECT_EQ(server_.stored("big/file.bin")->bytes, file);

  // The upload is complete: resuming it answers with the stored file.
  auto again = resume_multipart(*api_, id, kUploadId);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_TRUE(again->upload.has_value());
}

TEST_F(Calls, AbortMultipart) {
  auto start = start_multipart(*api_, "x.bin", 10, kSha, kUploadId, kMtime);
  ASSERT_TRUE(start.has_value());
  auto aborted = abort_multipart(*api_, *start->multipart_id, kUploadId);
  ASSERT_TRUE(aborted.has_value()) << aborted.error().debug();
  EXPECT_EQ(server_.requests().back().body, abort_body(*start->multipart_id, kUploadId));
  EXPECT_EQ(server_.aborted_multiparts(), std::vector<std::string>{*start->multipart_id});

  // A second abort of the same multipart id is answered as UploadGone.
  auto gone = abort_multipart(*api_, *start->multipart_id, kUploadId);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ApiError::Kind::UploadGone);
}

TEST_F(Calls, AbortAcceptsAnyJsonButNotAnEmptyBody) {
  // Every JSON value, including null, counts as success. An empty body, with 204 or with 200, and
  // truncated JSON do not.
  const std::pair<ScriptedAnswer, bool> table[] = {
      {ScriptedAnswer::json(200, "{}"), true},   {ScriptedAnswer::json(200, "null"), true},
      {ScriptedAnswer::json(200, "[1]"), true},  {ScriptedAnswer::json(200, "\"ok\""), true},
      {ScriptedAnswer::json(204, ""), false},    {ScriptedAnswer::json(200, ""), false},
      {ScriptedAnswer::json(200, "{"), false},
  };
  for (const auto& [scripted, ok] : table) {
    server_.script_any(scripted);
    auto result = abort_multipart(*api_, "m", "u");
    EXPECT_EQ(result.has_value(), ok) << scripted.status << " " << scripted.body;
    // Only failed results are compared, so an unexpected success is reported once, by the check
    // above.
    if (!ok && !result) {
      EXPECT_EQ(result.error(), ApiError::transient("upload (abort): unexpected answer: error decoding response body"));
    }
  }
}

TEST_F(Calls, EnrollInstrument) {
  server_.add_enrolment_code("ABCD-1234", "new-token", {{"name", "Balance"}});
  auto client = build_http_client(2s);
  ASSERT_TRUE(client.has_value());
  // A trailing "/ " on the address and blanks around the code are both removed before sending.
  auto enrolled = enroll_instrument(**client, server_.base_url() + "/ ", " \tABCD-1234 \n", "lab-pc");
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().debug();
  EXPECT_EQ(enrolled->token, "new-token");
  EXPECT_EQ(enrolled->instrument.name, "Balance");

  const auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/instrument/enroll");
  EXPECT_EQ(r.header_count("Authorization"), 0u);
  EXPECT_EQ(r.header("X-Client-Type"), "instrument-agent");
  EXPECT_EQ(r.header("User-Agent"), "vestrana-instrument/0.1.0");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"agentVersion":"0.1.0","code":"ABCD-1234","hostname":"lab-pc"})");

  // The same code used a second time is refused with BadCode and the "enrol: " label.
  auto again = enroll_instrument(**client, server_.base_url(), "ABCD-1234", "lab-pc");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ApiError::Kind::BadCode);
  EXPECT_EQ(again.error().message().rfind("enrol: ", 0), 0u);
}

TEST(CallBodies, ExactBytes) {
  EXPECT_EQ(complete_body("m", "u", {{1, "e1"}, {2, "e2"}}),
            R"({"action":"complete","multipartId":"m","parts":[{"etag":"e1","partNumber":1},{"etag":"e2","partNumber":2}],"uploadId":"u"})");
  EXPECT_EQ(abort_body("m", "u"), R"({"action":"abort","multipartId":"m","uploadId":"u"})");
  EXPECT_EQ(create_body("p", 1048576, "s", "u", "t"),
            R"({"action":"create","contentType":"application/octet-stream","path":"p","sha256":"s","size":1048576,"sourceMtime":"t","uploadId":"u"})");
  // trim removes the leading spaces and the trailing three-byte sequence from the code. The
  // hostname's non-ASCII bytes are written as they are, not escaped.
  EXPECT_EQ(enrolment_body("  c\xe2\x80\x83", "h\xc3\xa9"), "{\"agentVersion\":\"0.1.0\",\"code\":\"c\",\"hostname\":\"h\xc3\xa9\"}");
}

// --- failures on the wire ---------------------------------------------------------

class CallFailures : public Calls {
 protected:
  // A client whose deadlines are short, for the server that never answers.
  ApiClient short_deadlines() {
    // Built on recording_, so requests are still recorded. The three values come from ApiTimeouts'
    // fields in declaration order and are short enough for the scripted 30 s delays to miss them.
    return ApiClient(recording_, server_.base_url(), "test-token", ApiTimeouts{300ms, 1ms, 300ms});
  }
};

TEST_F(CallFailures, RefusedConnection) {
  std::string base;
  {
    // The server is destroyed at the end of this scope, so its address no longer accepts
    // connections.
    FakeServer gone;
    base = gone.base_url();
  }
  const ApiClient api(recording_, base, "test-token");
  auto answer = fetch_config(api);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ApiError::Kind::Transient);
  // A connection failure is transient with no delay, since no answer carried a Retry-After.
  EXPECT_EQ(answer.error().after(), std::nullopt);
  // The client's description names the cause after the request's address.
  const std::string prefix = "config: could not connect: error sending request for url (" + base +
                             "/api/instrument/config): ";
  EXPECT_TRUE(answer.error().message().starts_with(prefix)) << answer.error().message();
  // The client's own cause must follow the prefix and be non-empty.
  EXPECT_GT(answer.error().message().size(), prefix.size()) << answer.error().message();
}

TEST_F(CallFailures, NoAnswerWithinTheDeadline) {
  ScriptedAnswer slow = ScriptedAnswer::json(200, "{}");
  // The delay is far beyond the short deadlines, so the call fails with a timeout rather than an
  // answer.
  slow.delay = 30s;
  server_.script_any(slow);
  auto answer = fetch_config(short_deadlines());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ApiError::Kind::Transient);
  EXPECT_EQ(answer.error().after(), std::nullopt);
  EXPECT_TRUE(answer.error().message().starts_with("config: timed out: error sending request for url (" +
                                                   server_.base_url() + "/api/instrument/config): "))
      << answer.error().message();
}

TEST_F(CallFailures, BodyThatStopsArrivingIsAnUnexpectedAnswer) {
  const std::string url = server_.base_url() + "/api/instrument/config";
  ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"instrument":{"name":"a long enough name"}})");
  // The body stops after 10 bytes. Like the stalled body below, this is reported as a body error
  // under "unexpected answer", not as a timeout or a decoding error.
  cut.cut_after = 10;
  server_.script_any(cut);
  auto answer = fetch_config(*api_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            ApiError::transient("config: unexpected answer: request or response body error for url (" + url + ")"));

  ScriptedAnswer stalled = ScriptedAnswer::json(200, R"({"instrument":{"name":"a long enough name"}})");
  stalled.stall = 30s;
  server_.script_any(stalled);
  auto late = fetch_config(short_deadlines());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(),
            ApiError::transient("config: unexpected answer: request or response body error for url (" + url + ")"));
}

TEST_F(CallFailures, ErrorAnswerCutMidBodyMapsByStatus) {
  ScriptedAnswer cut = ScriptedAnswer::error(503, "IN_PROGRESS", "busy", "12");
  // The error body is cut, so no code or detail can be read and the message falls back to "HTTP
  // 503". Retry-After comes from the headers, so the 12 s delay survives.
  cut.cut_after = 5;
  server_.script_any(cut);
  auto answer = put_part(*api_, "m", "u", 1, "x");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), ApiError::transient("upload (part): HTTP 503", 12s));
}

TEST_F(CallFailures, ServerErrorsOnTheWire) {
  struct Case {
    ScriptedAnswer scripted;
    ApiError expected;
  };
  ScriptedAnswer twice = ScriptedAnswer::json(503, "");
  // With two Retry-After headers, the first value, 7, is used.
  twice.headers = {{"Retry-After", "7"}, {"Retry-After", "9"}};
  const Case table[] = {
      {ScriptedAnswer::error(503, "X", "", "120"), ApiError::transient("heartbeat: HTTP 503", 120s)},
      {twice, ApiError::transient("heartbeat: HTTP 503", 7s)},
      {ScriptedAnswer::error(401, "INVALID_TOKEN", "token revoked"), ApiError::unauthorized("heartbeat: token revoked")},
      {ScriptedAnswer::error(423, "PAUSED", "paused by owner", "60"),
       ApiError::hold(HoldReason::PausedByOwner, "heartbeat: paused by owner")},
      {ScriptedAnswer::redirect(301, ""), ApiError::transient("heartbeat: HTTP 301")},
      {ScriptedAnswer::json(502, "<html>bad gateway</html>"), ApiError::transient("heartbeat: HTTP 502")},
  };
  for (const auto& c : table) {
    server_.script_any(c.scripted);
    auto answer = post_heartbeat(*api_, HeartbeatBody{});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected) << answer.error().debug();
  }
}

// A 204 with no body, an empty body, a text starting with U+FEFF, truncated JSON, null and deeply
// nested arrays all fail decoding in the same way, and none of them crashes the reader.
TEST_F(CallFailures, SuccessBodiesThatAreNotTheRecord) {
  const ScriptedAnswer table[] = {
      ScriptedAnswer::json(204, ""),
      ScriptedAnswer::json(200, ""),
      ScriptedAnswer::json(200, "\xEF\xBB\xBF{}"),
      ScriptedAnswer::json(200, "{\"instrument\":"),
      ScriptedAnswer::json(200, "null"),
      ScriptedAnswer::json(200, std::string(100000, '[') + std::string(100000, ']')),
  };
  for (const auto& scripted : table) {
    server_.script_any(scripted);
    auto answer = fetch_config(*api_);
    ASSERT_FALSE(answer.has_value()) << scripted.body.substr(0, 20);
    EXPECT_EQ(answer.error(), ApiError::transient("config: unexpected answer: error decoding response body"));
  }
}

TEST_F(CallFailures, AnswerBodyOverTheLimitIsNotRead) {
  platform::HttpClientOptions options;
  // A 1,024-byte cap on answer bodies against a body of more than 5,000 bytes. Only the kind and
  // the label prefix are checked, since the rest of the message is the client's text.
  options.max_answer_body = 1024;
  auto small = platform::make_http_client(options);
  ASSERT_TRUE(small.has_value());
  const ApiClient api(*small, server_.base_url(), "test-token");
  server_.script_any(ScriptedAnswer::json(200, R"({"instrument":{"name":")" + std::string(5000, 'n') + "\"}}"));
  auto answer = fetch_config(api);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ApiError::Kind::Transient);
  EXPECT_EQ(answer.error().message().rfind("config: unexpected answer: ", 0), 0u);
}

TEST_F(CallFailures, UnusableAddressOrTokenIsANetworkError) {
  // Neither an address that is no URL nor a token containing a line break can be turned into a
  // request. Both fail while the request is being built: nothing reaches the server, and the
  // token's text does not appear in the message.
  const ApiClient bad_address(recording_, "not a url", "test-token");
  auto a = fetch_config(bad_address);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message().rfind("config: network error: builder error", 0), 0u);

  const ApiClient bad_token(recording_, server_.base_url(), "s3cret\nX-Injected: 1");
  auto b = fetch_config(bad_token);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message().rfind("config: network error: builder error", 0), 0u);
  EXPECT_EQ(b.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace vi
