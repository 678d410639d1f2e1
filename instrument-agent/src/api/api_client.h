// The authenticated handle on the instrument API and the three steps every
// call goes through: send the request, check the answer's status, read the
// body as the call's answer record. Every failure is an ApiError; nothing
// here logs or retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "base/error.h"
#include "platform/http.h"

namespace vi {

// The deadlines of the calls. The defaults are the product's; tests shorten
// them.
struct ApiTimeouts {
  std::chrono::milliseconds standard{60'000};        // every call but the two below
  std::chrono::milliseconds per_256_kib{1'000};      // added per full 262144 bytes of an upload body
  std::chrono::milliseconds finish{900'000};         // completing a multipart upload
};

// The deadline of a request that carries `body_bytes` of file data:
// standard + per_256_kib for every full 262144 bytes.
std::chrono::milliseconds upload_timeout(std::size_t body_bytes, const ApiTimeouts& timeouts = {});

// The HTTP client of a life (or of one enrolment exchange): connect timeout
// 20 s unless a test asks for less, no overall timeout, the agent's user
// agent. Fails only when the HTTP engine cannot start, which callers treat as
// fatal.
Result<std::shared_ptr<platform::HttpClient>> build_http_client(
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20));

// One life's handle on the API: base address, token and the shared HTTP
// client. Immutable, so any number of threads may build and send requests on
// it at once.
class ApiClient {
 public:
  ApiClient(std::shared_ptr<platform::HttpClient> client, std::string_view server, std::string token,
            ApiTimeouts timeouts = {});

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }
  platform::HttpClient& http() const { return *client_; }
  const ApiTimeouts& timeouts() const { return timeouts_; }

  // For diagnostics; never shows the token.
  std::string debug() const;

 private:
  std::shared_ptr<platform::HttpClient> client_;
  std::string base_;
  std::string token_;
  ApiTimeouts timeouts_;
};

// A request under construction: a call adds its query, headers, body and
// deadline, then hands it to send_request.
class ApiRequest {
 public:
  ApiRequest(platform::HttpMethod method, std::string url);

  // Appends the pairs as one application/x-www-form-urlencoded query.
  ApiRequest& query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
  ApiRequest& header(std::string name, std::string value);
  // A JSON text as the body, with Content-Type "application/json".
  ApiRequest& json_body(std::string text);
  // Raw bytes as the body; they must outlive the send.
  ApiRequest& bytes_body(std::string_view bytes);
  ApiRequest& timeout(std::chrono::milliseconds deadline);

  const platform::HttpRequest& http() const { return http_; }
  // Redacted, for diagnostics.
  std::string debug() const { return http_.debug(); }

 private:
  platform::HttpRequest http_;
  std::shared_ptr<const std::string> owned_body_;
};

// "{base}/api/instrument/{path}" with the method, "Authorization: Bearer
// {token}" and "X-Client-Type: instrument-agent". Cannot fail: an address the
// client cannot use fails when it is sent.
ApiRequest build_request(const ApiClient& api, platform::HttpMethod method, std::string_view path);

// WHATWG application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view text);

// What a request that got no answer becomes: Transient "{label}: {word}:
// {description}" with the word "timed out", "could not connect" or
// "network error", and no delay.
ApiError transport_error(std::string_view label, const platform::HttpFailure& failure);

// The Retry-After delay of an answer: the first such header, tab and visible
// ASCII only, trimmed, one leading "+" allowed, whole seconds that fit in 64
// unsigned bits (larger values are held as the longest delay representable).
std::optional<std::chrono::seconds> retry_after(const platform::HttpAnswer& answer);
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

// The answer body as text by its charset and byte-order mark (empty when the
// body could not be read whole).
std::string answer_text(const platform::HttpAnswer& answer);

// A 2xx answer is handed back unchanged; any other becomes the ApiError that
// api_error_from_answer gives for it.
ApiResult<platform::HttpAnswer> check_answer(platform::HttpAnswer answer, std::string_view label);

// "{label}: unexpected answer: {detail}".
ApiError unexpected_answer(std::string_view label, std::string_view detail);

// Sends the request and checks its status: the answer of a 2xx whose body
// arrived whole, or the ApiError.
ApiResult<platform::HttpAnswer> exchange(platform::HttpClient& client, const ApiRequest& request,
                                         std::string_view label);

// exchange, then the body read as the call's record by `read`
// (Result<T>(std::string_view)); a body it refuses gives the unexpected
// answer "error decoding response body".
template <class T, class Reader>
ApiResult<T> send_request(platform::HttpClient& client, const ApiRequest& request, std::string_view label,
                          Reader&& read) {
  VI_ASSIGN(answer, exchange(client, request, label));
  Result<T> record = read(std::string_view(answer.body));
  if (!record) return std::unexpected(unexpected_answer(label, "error decoding response body"));
  return std::move(*record);
}

}  // namespace vi
