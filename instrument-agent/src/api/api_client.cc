/*
 * Builds authenticated API requests and turns their HTTP results into ApiResult values.
 * build_request fills in the address, the bearer and client headers and the standard deadline, and
 * the ApiRequest methods then add a query, headers, body or deadline. exchange sends through the
 * shared client and maps a transport failure to a transient error. A non-2xx status goes through
 * check_answer, which hands the Retry-After delay and the decoded body text to
 * api_error_from_answer. A 2xx whose body could not be read whole becomes an unexpected answer.
 */
#include "api/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "api/charset.h"
#include "api/normalize.h"

namespace vi {

// Integer division counts only full 262144-byte blocks: 524287 bytes give 1 block, or 61 s with
// the defaults, and 64 MiB gives 256 blocks, or 316 s.
std::chrono::milliseconds upload_timeout(std::size_t body_bytes, const ApiTimeouts& timeouts) {
  const auto quarters = static_cast<std::int64_t>(body_bytes / 262'144u);
  return timeouts.standard + timeouts.per_256_kib * quarters;
}

Result<std::shared_ptr<platform::HttpClient>> build_http_client(std::chrono::milliseconds connect_timeout) {
  platform::HttpClientOptions options;
  options.connect_timeout = connect_timeout;
  return platform::make_http_client(options);
}

ApiClient::ApiClient(std::shared_ptr<platform::HttpClient> client, std::string_view server, std::string token,
                     ApiTimeouts timeouts)
    : client_(std::move(client)), base_(normalize_server(server)), token_(std::move(token)), timeouts_(timeouts) {}

std::string ApiClient::debug() const {
  // The token is never formatted; the client describes itself.
  return fmt::format("ApiClient {{ base: \"{}\", token: <redacted>, client: {} }}", base_, client_->describe());
}

ApiRequest::ApiRequest(platform::HttpMethod method, std::string url) {
  http_.method = method;
  http_.url = std::move(url);
}

// Letters, digits and "*-._" pass unchanged and a space becomes "+". Every other byte, each byte
// of a UTF-8 sequence included, becomes %XX in upper-case hex, so "é" (C3 A9) gives "%C3%A9" and
// "~" gives "%7E".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

ApiRequest& ApiRequest::query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string q;
  for (const auto& [name, value] : pairs) {
    if (!q.empty()) q += '&';
    q += form_urlencode(name);
    q += '=';
    q += form_urlencode(value);
  }
  // An empty pair list leaves the URL untouched; otherwise the query starts with "?", or with "&"
  // when the URL already has one.
  if (!q.empty()) {
    http_.url += http_.url.find('?') == std::string::npos ? '?' : '&';
    http_.url += q;
  }
  return *this;
}

ApiRequest& ApiRequest::header(std::string name, std::string value) {
  http_.headers.push_back({std::move(name), std::move(value)});
  return *this;
}

ApiRequest& ApiRequest::json_body(std::string text) {
  // The text is kept in owned_body_, so the request itself holds what it sends; a later bytes_body
  // releases it.
  owned_body_ = std::make_shared<const std::string>(std::move(text));
  http_.body = *owned_body_;
  return header("Content-Type", "application/json");
}

ApiRequest& ApiRequest::bytes_body(std::string_view bytes) {
  owned_body_.reset();
  http_.body = bytes;
  return *this;
}

ApiRequest& ApiRequest::timeout(std::chrono::milliseconds deadline) {
  http_.timeout = deadline;
  return *this;
}

ApiRequest build_request(const ApiClient& api, platform::HttpMethod method, std::string_view path) {
  // The path is inserted as given, without any encoding.
  ApiRequest request(method, fmt::format("{}/api/instrument/{}", api.base(), path));
  request.header("Authorization", "Bearer " + api.token());
  request.header("X-Client-Type", "instrument-agent");
  // Uploads replace this deadline through timeout().
  request.timeout(api.timeouts().standard);
  return request;
}

ApiError transport_error(std::string_view label, const platform::HttpFailure& failure) {
  // This word is the fallback for any kind the switch does not name.
  std::string_view word = "network error";
  switch (failure.kind) {
    case platform::HttpFailureKind::TimedOut: word = "timed out"; break;
    case platform::HttpFailureKind::Connect: word = "could not connect"; break;
    case platform::HttpFailureKind::Other: word = "network error"; break;
  }
  return ApiError::transient(fmt::format("{}: {}: {}", label, word, failure.description));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  for (unsigned char c : value) {
    // Any byte outside tab and visible ASCII fails the whole value before trimming, so "12é" and
    // "12\x80" give nothing.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
  // A lone sign is refused here; after one "+" is removed, the first-digit test below rejects
  // "++5" and "-5".
  if (value.empty() || value == "+" || value == "-") return std::nullopt;
  if (value.front() == '+') value.remove_prefix(1);
  std::uint64_t seconds = 0;
  // from_chars must consume every remaining byte, so "1.5" and "1 2" fail. A value beyond 64
  // unsigned bits, such as 18446744073709551616, fails as out of range.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || value.front() < '0' || value.front() > '9' || ec != std::errc() ||
      end != value.data() + value.size()) {
    return std::nullopt;
  }
  // std::chrono::seconds is signed; a delay beyond its range is forever anyway.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  // Values above the signed maximum are clamped, so 18446744073709551615 becomes seconds::max().
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMax)));
}

std::optional<std::chrono::seconds> retry_after(const platform::HttpAnswer& answer) {
  const platform::HttpHeader* h = answer.header("Retry-After");
  // Only the first Retry-After header is read; without one there is no delay.
  if (h == nullptr) return std::nullopt;
  return parse_retry_after(h->value);
}

std::string answer_text(const platform::HttpAnswer& answer) {
  // An empty text makes api_error_from_answer fall back to "HTTP {status}".
  if (answer.body_failure) return {};
  const platform::HttpHeader* h = answer.header("Content-Type");
  // Without a Content-Type the body is read as UTF-8.
  const std::string charset = h != nullptr ? charset_of_content_type(h->value) : std::string("utf-8");
  return decode_text(answer.body, charset);
}

ApiResult<platform::HttpAnswer> check_answer(platform::HttpAnswer answer, std::string_view label) {
  // A 2xx is returned even if its body failed; exchange checks that afterwards.
  if (answer.status >= 200 && answer.status <= 299) return answer;
  const auto delay = retry_after(answer);
  const std::string text = answer_text(answer);
  // Clamped so that an out-of-range status cannot wrap when narrowed to 16 bits.
  const auto status = static_cast<std::uint16_t>(std::clamp(answer.status, 0, 65535));
  return std::unexpected(api_error_from_answer(status, text, delay, label));
}

ApiError unexpected_answer(std::string_view label, std::string_view detail) {
  return ApiError::transient(fmt::format("{}: unexpected answer: {}", label, detail));
}

ApiResult<platform::HttpAnswer> exchange(platform::HttpClient& client, const ApiRequest& request,
                                         std::string_view label) {
  platform::HttpResult result = client.send(request.http());
  // A request that got no answer never reaches the status check.
  if (auto* failure = std::get_if<platform::HttpFailure>(&result)) return std::unexpected(transport_error(label, *failure));
  VI_ASSIGN(checked, check_answer(std::move(std::get<platform::HttpAnswer>(result)), label));
  // The status is checked before the body failure, so a non-2xx with a broken body still maps by
  // its status.
  if (checked.body_failure) return std::unexpected(unexpected_answer(label, checked.body_failure->description));
  return checked;
}

}  // namespace vi
