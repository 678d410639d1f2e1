// HTTP transport: one request out, one answer (or a classified failure) back.
//
// A client owns a pool of connections that every thread may use at once; it is
// shared through a std::shared_ptr for the whole life of the agent. A request's
// timeout is a deadline for the whole exchange, from connecting until the last
// byte of the answer body has been read; the client adds only the connect
// timeout. The client sends its own User-Agent and Accept "*/*" on every
// request, takes proxies from the environment (and on Windows from the
// account's Internet settings), verifies TLS, negotiates HTTP/2 where it can
// and follows redirects under these rules:
//   - a request that started on https never continues on plain http;
//   - the Authorization header is dropped when a redirect leads to another
//     scheme, host or port.
// Answer bodies above the client's limit (64 MiB) are not read into memory;
// the answer then carries a body failure instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/version.h"

namespace vi::platform {

enum class HttpMethod { Get, Post, Put };

std::string_view method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A request. `body` is not owned: the bytes it points at must outlive send().
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string_view body;
  std::chrono::milliseconds timeout{60'000};

  // The first header of that name (case-insensitive), if any.
  const HttpHeader* header(std::string_view name) const;

  // For diagnostics: method, URL, headers and body size, with the value of
  // every Authorization header replaced so that no secret is ever shown.
  std::string debug() const;
};

// Why a request got no (complete) answer.
enum class HttpFailureKind {
  TimedOut,  // the request's deadline, the connect timeout, or an OS time-out
  Connect,   // name resolution, TCP connection, TLS handshake, proxy
  Other,     // a broken connection, a request that cannot be sent, redirects
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  // One line in the client's own words, e.g. "error sending request for url
  // (http://host/api/instrument/config): Could not resolve host: host".
  std::string description;
};

struct HttpAnswer {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, in order
  std::string body;
  // Set when the status line and headers arrived but the body could not be
  // read whole (connection cut, deadline, over the size limit); `body` then
  // holds what arrived, which callers must not trust.
  std::optional<HttpFailure> body_failure;

  const HttpHeader* header(std::string_view name) const;
};

using HttpResult = std::variant<HttpAnswer, HttpFailure>;

inline constexpr std::size_t kMaxAnswerBody = 64u << 20;

struct HttpClientOptions {
  // Time allowed for establishing a connection (tests shorten it).
  std::chrono::milliseconds connect_timeout{20'000};
  // Largest answer body read into memory (tests lower it).
  std::size_t max_answer_body = kMaxAnswerBody;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and waits for its answer. Never throws; safe to call
  // from many threads at once.
  virtual HttpResult send(const HttpRequest& request) = 0;
  // The client's one-line description of itself, for diagnostics.
  virtual std::string describe() const = 0;
};

// Builds the system's client. Fails only when the HTTP engine cannot start.
Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options = {});

// --- helpers shared by the implementations ---------------------------------

// Checks that a header can be sent as is: a token-character name and a value
// without control characters other than tab (so no line can be injected).
bool header_is_sendable(const HttpHeader& header);

// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// The origin (scheme, host and port, lower-cased, default port filled in) of
// an absolute http or https URL; nullopt for anything else.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// The schemes a redirect may lead to from a request that started at `url`:
// "https" only for https, "http,https" for plain http.
std::string_view allowed_redirect_schemes(std::string_view url);

// "{kind} for url ({url})", and ": {cause}" when a cause is given: why the
// platform gave up, in its words ("Connection refused", "Could not resolve
// host", the TLS error).
std::string failure_text(std::string_view kind, std::string_view url, std::string_view cause = {});

// The length that the first Content-Length header announces; none when there
// is no such header or its value is not a plain decimal number.
std::optional<std::uint64_t> announced_length(const std::vector<HttpHeader>& headers);

// The body failure of an answer larger than the client reads into memory:
// "answer body over {limit} bytes for url ({url})".
HttpFailure body_too_large(std::size_t limit, std::string_view url);

// How much earlier than asked a platform's timer may end a wait.
inline constexpr std::chrono::milliseconds kTimerSlack{20};

// The kind of a failure that ended an exchange whose deadline is `deadline`:
// once the deadline is reached (less the timer slack) it is a time-out,
// whatever the platform reported. Platforms tell a timed-out read in several
// ways (their own time-out code, a socket error, an early end of the body),
// and may end the wait a moment before the time they were given.
HttpFailureKind failure_kind_at(HttpFailureKind reported, std::chrono::steady_clock::time_point deadline);

}  // namespace vi::platform
