/*
 * Checks the API client helpers on fixed inputs: the upload deadline's growth per full block, form
 * encoding, the shape of a built request, Retry-After parsing, and how check_answer maps status,
 * headers and error bodies of several charsets to ApiError. The deadline, encoding, Retry-After
 * and error-body cases are driven from literal tables without a server. One test builds a real
 * HTTP client but sends nothing.
 */
#include "api/api_client.h"

#include <gtest/gtest.h>

namespace vi {
namespace {

using namespace std::chrono_literals;
using platform::HttpAnswer;

TEST(ApiClient, UploadDeadlineGrowsPerFull256KiB) {
  EXPECT_EQ(upload_timeout(0), 60s);
  // One byte short of a full block adds nothing.
  EXPECT_EQ(upload_timeout(262'143), 60s);
  EXPECT_EQ(upload_timeout(262'144), 61s);
  EXPECT_EQ(upload_timeout(524'287), 61s);
  EXPECT_EQ(upload_timeout(64u << 20), 316s);
  // Custom timeouts: 100 ms plus one block of 10 ms.
  EXPECT_EQ(upload_timeout(262'144, ApiTimeouts{100ms, 10ms, 1s}), 110ms);
}

TEST(ApiClient, FormEncoding) {
  EXPECT_EQ(form_urlencode("Plate 1/a&b.csv"), "Plate+1%2Fa%26b.csv");
  // Each byte of a multi-byte UTF-8 character is escaped on its own.
  EXPECT_EQ(form_urlencode("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  // "~" is escaped here, unlike in URI path encoding.
  EXPECT_EQ(form_urlencode("~+=?#%"), "%7E%2B%3D%3F%23%25");
}

TEST(ApiClient, BuildRequestStartsEveryCall) {
  auto client = build_http_client();
  ASSERT_TRUE(client.has_value());
  const ApiClient api(*client, " \t https://example.org/ /", " tok ");
  EXPECT_EQ(api.base(), "https://example.org/ ");
  const ApiClient plain(*client, "  https://example.org//  ", "tok");
  // Both trailing slashes go once the surrounding spaces are gone.
  EXPECT_EQ(plain.base(), "https://example.org");

  ApiRequest request = build_request(plain, platform::HttpMethod::Put, "upload");
  request.query({{"path", "a b"}, {"x", "1"}});
  // The space in "a b" is sent as "+".
  EXPECT_EQ(request.http().url, "https://example.org/api/instrument/upload?path=a+b&x=1");
  EXPECT_EQ(request.http().method, platform::HttpMethod::Put);
  const std::vector<platform::HttpHeader> expected = {{"Authorization", "Bearer tok"},
                                                      {"X-Client-Type", "instrument-agent"}};
  EXPECT_EQ(request.http().headers, expected);
  EXPECT_EQ(request.http().timeout, 60s);
  EXPECT_TRUE(request.http().body.empty());

  // The token goes out exactly as it was handed over.
  EXPECT_EQ(build_request(api, platform::HttpMethod::Get, "config").http().headers[0].value, "Bearer  tok ");
  // The token, with its trailing space, never appears in debug output.
  EXPECT_EQ(api.debug().find("tok "), std::string::npos);
}

struct RetryCase {
  const char* value;
  std::optional<std::chrono::seconds> delay;
};

TEST(ApiClient, RetryAfterValues) {
  const RetryCase table[] = {
      {"120", 120s},
      {" +120 ", 120s},
      {"\t7\t", 7s},
      {"0", 0s},
      {"007", 7s},
      {"18446744073709551615", std::chrono::seconds::max()},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"12\xc3\xa9", std::nullopt},
      {"12\x80", std::nullopt},
      {"1 2", std::nullopt},
  };
  // Each row is parsed on its own; the value is printed when a row fails.
  for (const auto& c : table) EXPECT_EQ(parse_retry_after(c.value), c.delay) << "value: " << c.value;
}

HttpAnswer answer(int status, std::vector<platform::HttpHeader> headers, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

TEST(ApiClient, CheckAnswerPassesEvery2xxUnchanged) {
  for (int status : {200, 201, 204, 299}) {
    // A 2xx body is not parsed, so even non-JSON passes through unchanged.
    auto checked = check_answer(answer(status, {}, "not even json"), "config");
    ASSERT_TRUE(checked.has_value()) << status;
    EXPECT_EQ(checked->body, "not even json");
  }
}

TEST(ApiClient, CheckAnswerTakesTheFirstRetryAfter) {
  // The first Retry-After (7) wins over the later one (9), and the empty body leaves "HTTP 503" as
  // the message.
  auto checked = check_answer(answer(503, {{"Retry-After", "7"}, {"retry-after", "9"}}, ""), "upload (part)");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), ApiError::transient("upload (part): HTTP 503", 7s));
}

struct TextCase {
  const char* name;
  std::vector<platform::HttpHeader> headers;
  std::string body;
  std::string message;
};

TEST(ApiClient, CheckAnswerDecodesTheErrorBody) {
  // Latin-1 text as UTF-16LE behind its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Every byte of this Latin-1 text maps to the code point of the same value, so following each
  // with a zero byte gives valid UTF-16LE, and 0xE9 reads as é.
  for (char c : std::string("{\"message\":\"\xe9\"}")) {
    utf16 += c;
    utf16 += '\0';
  }
  // The message member becomes the text after the label: windows-1252 0xE9 and the UTF-16 é both
  // come out as UTF-8 é, an unknown charset is read as UTF-8, a bad byte becomes U+FFFD and a
  // UTF-8 byte-order mark is dropped.
  const TextCase table[] = {
      {"utf16_bom_beats_header", {{"Content-Type", "application/json; charset=utf-8"}}, utf16,
       "heartbeat: \xc3\xa9"},
      {"windows_1252", {{"Content-Type", "application/json; charset=windows-1252"}}, "{\"message\":\"caf\xe9\"}",
       "heartbeat: caf\xc3\xa9"},
      {"unknown_charset", {{"Content-Type", "application/json; charset=klingon"}}, "{\"message\":\"caf\xc3\xa9\"}",
       "heartbeat: caf\xc3\xa9"},
      {"no_content_type", {}, "{\"message\":\"caf\xc3\xa9\"}", "heartbeat: caf\xc3\xa9"},
      {"malformed_utf8", {}, "{\"message\":\"a\xff\"}", "heartbeat: a\xef\xbf\xbd"},
      {"utf8_bom", {}, "\xEF\xBB\xBF{\"message\":\"x\"}", "heartbeat: x"},
  };
  for (const auto& c : table) {
    auto checked = check_answer(answer(500, c.headers, c.body), "heartbeat");
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().message(), c.message) << c.name;
  }
}

TEST(ApiClient, AnUnreadableErrorBodyStillMapsByStatus) {
  // The truncated body carries a quota code, but body_failure empties the text, so only the status
  // and delay count.
  HttpAnswer a = answer(402, {{"Retry-After", "5"}}, R"({"code":"QUOTA_EXC)");
  a.body_failure = platform::HttpFailure{platform::HttpFailureKind::Other, "request or response body error"};
  auto checked = check_answer(std::move(a), "upload");
  ASSERT_FALSE(checked.has_value());
  // 402 is not in the refused set, so it stays transient with its 5 s delay.
  EXPECT_EQ(checked.error(), ApiError::transient("upload: HTTP 402", 5s));
}

TEST(ApiClient, TransportWords) {
  using platform::HttpFailureKind;
  // Each failure kind maps to its word, with the description kept after it.
  EXPECT_EQ(transport_error("config", {HttpFailureKind::TimedOut, "d"}), ApiError::transient("config: timed out: d"));
  EXPECT_EQ(transport_error("enrol", {HttpFailureKind::Connect, "d"}),
            ApiError::transient("enrol: could not connect: d"));
  EXPECT_EQ(transport_error("upload", {HttpFailureKind::Other, "d"}), ApiError::transient("upload: network error: d"));
}

}  // namespace
}  // namespace vi
