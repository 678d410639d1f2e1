/*
 * Helpers that every HTTP client implementation shares, none of which keeps state. Header lookups,
 * redaction and the Content-Length reader scan headers in order and match names without regard to
 * ASCII case, stopping at the first match. Origin parsing feeds the redirect rules, and deadline
 * checks and failure texts shape what a failed exchange reports.
 */
#include "platform/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/url.h"

namespace vi::platform {

namespace {

// Folds only A to Z, so bytes outside ASCII pass unchanged and the result does not depend on the C
// locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// ORing 0x20 maps each upper-case letter onto its lower-case one, so one range test covers both;
// non-letters such as '[' (0x5B becomes 0x7B) fall outside a to z and are left to the punctuation
// list.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
  }
  // Reached only for a value outside the enumerators, which then reads as GET.
  return "GET";
}

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns a pointer into `headers`, valid only while that vector is not changed.
const HttpHeader* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return &h;
  }
  return nullptr;
}

const HttpHeader* HttpAnswer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return &h;
  }
  return nullptr;
}

std::string HttpRequest::debug() const {
  std::string out = fmt::format("{} {} [", method_name(method), url);
  bool first = true;
  for (const auto& h : headers) {
    if (!first) out += ", ";
    first = false;
    // Names match without regard to case, so "authorization" is hidden too; the body is shown only
    // by its size.
    const bool secret = header_name_equals(h.name, "Authorization") || header_name_equals(h.name, "Proxy-Authorization");
    out += fmt::format("{}: {}", h.name, secret ? std::string_view("<redacted>") : std::string_view(h.value));
  }
  out += fmt::format("] body {} bytes, timeout {} ms", body.size(), timeout.count());
  return out;
}

bool header_is_sendable(const HttpHeader& header) {
  if (header.name.empty()) return false;
  for (unsigned char c : header.name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : header.value) {
    // Rejects CR and LF, which would end the header line early, along with the other controls and
    // DEL; bytes 0x80 and above pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<UrlOrigin> url_origin(std::string_view text) {
  const std::optional<UrlAuthority> url = read_url_authority(text);
  if (!url) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = lower(url->scheme);
  std::uint16_t default_port = 0;
  if (origin.scheme == "http") {
    default_port = 80;
  } else if (origin.scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }
  if (url->host.empty()) return std::nullopt;
  origin.host = lower(url->host);
  origin.port = default_port;
  // An empty port, as in "host:/x", keeps the scheme's default.
  if (url->port && !url->port->empty()) {
    const std::string_view port = *url->port;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Into an unsigned, from_chars takes no sign, and all of the text must be digits, so "81x" and
    // "99999" both give nullopt rather than a cut-down port.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

// Any URL that does not parse as plain http gets the stricter "https" only.
std::string_view allowed_redirect_schemes(std::string_view url) {
  const auto origin = url_origin(url);
  if (origin && origin->scheme == "http") return "http,https";
  return "https";
}

// With 20 ms of slack, a failure reported 10 ms before the deadline already counts as a time-out.
HttpFailureKind failure_kind_at(HttpFailureKind reported, std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() + kTimerSlack >= deadline ? HttpFailureKind::TimedOut : reported;
}

std::string failure_text(std::string_view kind, std::string_view url, std::string_view cause) {
  if (cause.empty()) return fmt::format("{} for url ({})", kind, url);
  return fmt::format("{} for url ({}): {}", kind, url, cause);
}

std::optional<std::uint64_t> announced_length(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (!header_name_equals(h.name, "Content-Length")) continue;
    std::uint64_t value = 0;
    // Only the first Content-Length is read: a bad first value gives nullopt even when a later one
    // is valid, and a value past UINT64_MAX fails with result_out_of_range.
    const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), value);
    if (ec != std::errc() || end != h.value.data() + h.value.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Classed as Other, not as a time-out or a connect failure.
HttpFailure body_too_large(std::size_t limit, std::string_view url) {
  return HttpFailure{HttpFailureKind::Other, fmt::format("answer body over {} bytes for url ({})", limit, url)};
}

}  // namespace vi::platform
