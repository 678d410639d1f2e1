// The HTTP transport on WinHTTP. One session per client: WinHTTP pools and
// reuses its connections per session, and a session is safe to use from many
// threads. Redirects are followed here rather than by WinHTTP, which would
// carry added headers (the Authorization among them) to any host.
#include "platform/windows/win.h"

#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "platform/http.h"
#include "platform/os_error.h"

namespace vi::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The proxy the environment names for this scheme, if any.
std::string env_proxy(std::string_view scheme) {
  std::string p = scheme == "https" ? env("HTTPS_PROXY") : env("HTTP_PROXY");
  if (p.empty()) p = scheme == "https" ? env("https_proxy") : env("http_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  if (p.empty()) p = env("all_proxy");
  return p;
}

std::string env_no_proxy() {
  std::string n = env("NO_PROXY");
  if (n.empty()) n = env("no_proxy");
  std::replace(n.begin(), n.end(), ',', ';');
  return n;
}

HttpFailureKind classify(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:  // Wine reports a timed-out read with the socket's own code
      return HttpFailureKind::TimedOut;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return HttpFailureKind::Connect;
    default:
      return HttpFailureKind::Other;
  }
}

// What a WinHTTP error means, in the words libcurl uses for the same failure
// where it has such words; empty for a code of another kind.
std::string_view winhttp_error_text(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return "Operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Couldn't connect to server: connection refused or host unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "Connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Invalid answer from the server";
    case ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH: return "HTTP protocol mismatch";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS handshake failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS handshake failed: secure channel error";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "TLS certificate expired or not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "TLS certificate does not name the host";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "TLS certificate issued by an unknown authority";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "TLS certificate revocation could not be checked";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "TLS certificate revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "TLS certificate invalid";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "TLS certificate not meant for a server";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "The server asks for a client certificate";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "Proxy login failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "Operation cancelled";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "Redirect failed";
    case ERROR_WINHTTP_INVALID_URL: return "Invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "Unsupported scheme";
    default: return {};
  }
}

// The details that WinHTTP reports of a failed TLS handshake, as flags.
std::string secure_failure_text(DWORD flags) {
  static constexpr std::pair<DWORD, std::string_view> kFlags[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate issued by an unknown authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate does not name the host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error"},
  };
  std::string out;
  for (const auto& [flag, text] : kFlags) {
    if ((flags & flag) == 0) continue;
    out += out.empty() ? "" : ", ";
    out += text;
  }
  return out;
}

// Why a request failed: WinHTTP's own errors by their meaning and code
// ("Could not resolve host (WinHTTP error 12007)"), any other as the
// system's error ("... (os error 10060)").
std::string failure_cause(DWORD error, DWORD secure_flags) {
  const std::string_view text = winhttp_error_text(error);
  if (text.empty()) {
    if (error >= WINHTTP_ERROR_BASE && error < WINHTTP_ERROR_BASE + 1000) return fmt::format("WinHTTP error {}", error);
    return os_error(static_cast<int>(error)).message();
  }
  std::string cause(text);
  if (error == ERROR_WINHTTP_SECURE_FAILURE && secure_flags != 0) cause += ": " + secure_failure_text(secure_flags);
  return fmt::format("{} (WinHTTP error {})", cause, error);
}

// Keeps the flags of a failed TLS handshake for the request whose context
// value points at them. WinHTTP calls it on the sending thread.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
}

// Resolves a Location against the URL it answered.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto scheme_end = base.find("://");
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start);
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (location.starts_with("?")) return origin + (path_start == std::string::npos ? "/" : base.substr(path_start, base.find('?', path_start) - path_start)) + location;
  return origin + dir + location;
}

struct Hop {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::optional<HttpFailure> body_failure;
};

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(HINTERNET session, HttpClientOptions options) : session_(session), options_(options) {}
  ~WinHttpClient() override { WinHttpCloseHandle(session_); }

  HttpResult send(const HttpRequest& request) override {
    const Clock::time_point deadline = Clock::now() + request.timeout;
    const std::string& original = request.url;
    const auto first_origin = url_origin(original);
    if (!first_origin) return HttpFailure{HttpFailureKind::Other, failure_text("builder error", original)};
    for (const auto& h : request.headers) {
      if (!header_is_sendable(h)) return HttpFailure{HttpFailureKind::Other, failure_text("builder error", original)};
    }
    std::string url = original;
    HttpMethod method = request.method;
    std::string_view body = request.body;
    std::vector<HttpHeader> headers = request.headers;
    for (int redirects = 0;; ++redirects) {
      std::variant<Hop, HttpFailure> hop = exchange(url, method, headers, body, deadline, original);
      if (auto* failure = std::get_if<HttpFailure>(&hop)) return std::move(*failure);
      Hop& answer = std::get<Hop>(hop);
      const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                            answer.status == 307 || answer.status == 308;
      const HttpHeader* location = nullptr;
      for (const auto& h : answer.headers) {
        if (header_name_equals(h.name, "Location")) {
          location = &h;
          break;
        }
      }
      if (!redirect || location == nullptr || location->value.empty()) {
        return HttpAnswer{answer.status, std::move(answer.headers), std::move(answer.body),
                          std::move(answer.body_failure)};
      }
      if (redirects >= 10) return HttpFailure{HttpFailureKind::Other, failure_text("error following redirect", original)};
      const std::string next = resolve_location(url, location->value);
      const auto next_origin = url_origin(next);
      const std::string_view allowed = allowed_redirect_schemes(original);
      if (!next_origin || allowed.find(next_origin->scheme) == std::string_view::npos) {
        return HttpFailure{HttpFailureKind::Other, failure_text("error following redirect", original)};
      }
      if (*next_origin != *url_origin(url)) {
        std::erase_if(headers, [](const HttpHeader& h) {
          return header_name_equals(h.name, "Authorization") || header_name_equals(h.name, "Proxy-Authorization");
        });
      }
      if (answer.status == 303 || ((answer.status == 301 || answer.status == 302) && method == HttpMethod::Post)) {
        method = HttpMethod::Get;
        body = {};
        std::erase_if(headers, [](const HttpHeader& h) { return header_name_equals(h.name, "Content-Type"); });
      }
      url = next;
    }
  }

  std::string describe() const override {
    return fmt::format("{} on WinHTTP (connect timeout {} ms)", kUserAgent, options_.connect_timeout.count());
  }

 private:
  // Rounded up, so that WinHTTP's own timers never end before the deadline.
  static DWORD remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7fffffff));
  }

  void set_timeouts(HINTERNET request, Clock::time_point deadline) const {
    const DWORD left = remaining_ms(deadline);
    const DWORD connect = std::min<DWORD>(left, static_cast<DWORD>(std::max<long long>(1, options_.connect_timeout.count())));
    WinHttpSetTimeouts(request, static_cast<int>(left), static_cast<int>(connect), static_cast<int>(left),
                       static_cast<int>(left));
    DWORD receive_response = left;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_response, sizeof receive_response);
  }

  std::variant<Hop, HttpFailure> exchange(const std::string& url, HttpMethod method,
                                          const std::vector<HttpHeader>& headers, std::string_view body,
                                          Clock::time_point deadline, const std::string& original) {
    DWORD secure_flags = 0;
    auto failed = [&](DWORD error) {
      return HttpFailure{failure_kind_at(classify(error), deadline),
                         failure_text("error sending request", original, failure_cause(error, secure_flags))};
    };
    const std::wstring wurl = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      return HttpFailure{HttpFailureKind::Other, failure_text("builder error", original)};
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    Handle connection(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
    if (connection.h == nullptr) return failed(GetLastError());
    const std::wstring verb = widen(method_name(method));
    Handle req(WinHttpOpenRequest(connection.h, verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (req.h == nullptr) return failed(GetLastError());

    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_flags);
    WinHttpSetOption(req.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(req.h, &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    if (const std::string proxy = env_proxy(secure ? "https" : "http"); !proxy.empty()) {
      std::wstring wproxy = widen(proxy);
      std::wstring bypass = widen(env_no_proxy());
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = wproxy.data();
      info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
      WinHttpSetOption(req.h, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }

    std::string header_block = "Accept: */*\r\n";
    for (const auto& h : headers) header_block += h.name + ": " + h.value + "\r\n";
    const std::wstring wheaders = widen(header_block);
    if (!WinHttpAddRequestHeaders(req.h, wheaders.c_str(), static_cast<DWORD>(wheaders.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return HttpFailure{HttpFailureKind::Other, failure_text("builder error", original)};
    }

    set_timeouts(req.h, deadline);
    const DWORD length = static_cast<DWORD>(body.size());
    if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), length, length,
                            0)) {
      return failed(GetLastError());
    }
    set_timeouts(req.h, deadline);
    if (!WinHttpReceiveResponse(req.h, nullptr)) return failed(GetLastError());

    Hop hop;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failed(GetLastError());
    }
    hop.status = static_cast<int>(status);
    DWORD raw_size = 0;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                            &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(raw_size / sizeof(wchar_t));
      const std::string text = narrow(raw);
      std::size_t pos = text.find("\r\n");  // skip the status line
      while (pos != std::string::npos && pos + 2 < text.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = text.find("\r\n", start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
          hop.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        }
        pos = end;
      }
    }

    // An announced body over the limit is refused before any of it is read.
    const std::optional<std::uint64_t> announced = announced_length(hop.headers);
    if (announced && *announced > options_.max_answer_body) {
      hop.body_failure = body_too_large(options_.max_answer_body, original);
      return hop;
    }
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      set_timeouts(req.h, deadline);
      DWORD got = 0;
      if (!WinHttpReadData(req.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        hop.body_failure = HttpFailure{failure_kind_at(classify(GetLastError()), deadline),
                                       failure_text("request or response body error", original)};
        break;
      }
      if (got == 0) break;
      if (hop.body.size() + got > options_.max_answer_body) {
        hop.body_failure = body_too_large(options_.max_answer_body, original);
        break;
      }
      hop.body.append(buffer.data(), got);
    }
    // A connection closed early can look like the end of the body; the
    // announced length tells the two apart.
    if (!hop.body_failure && announced && hop.body.size() != *announced) {
      hop.body_failure = HttpFailure{failure_kind_at(HttpFailureKind::Other, deadline),
                                     failure_text("request or response body error", original)};
    }
    return hop;
  }

  HINTERNET session_;
  HttpClientOptions options_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  const std::wstring agent = widen(kUserAgent);
  // Where the system offers it, the automatic proxy follows the account's
  // Internet settings (including a proxy script); older systems take the
  // settings of the account explicitly.
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    std::wstring proxy, bypass;
    if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
      if (ie.lpszProxy != nullptr) proxy = ie.lpszProxy;
      if (ie.lpszProxyBypass != nullptr) bypass = ie.lpszProxyBypass;
      if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
      if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
      if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
    }
    session = proxy.empty()
                  ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0)
                  : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
  }
  if (session == nullptr) {
    return fail(fmt::format("cannot start the HTTP client (WinHTTP error {})", GetLastError()));
  }
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
  return std::make_shared<WinHttpClient>(session, options);
}

}  // namespace vi::platform
