// The HTTP transport on libcurl. Easy handles are kept in a small stack so
// that each thread borrows one per request. Each handle keeps its own
// connections, which its next request reuses: libcurl does not support
// sharing connections between threads at the same time. The DNS cache and the
// TLS sessions live in one share object, so a handle that has to connect
// anew still skips the lookup and resumes the TLS session. The stack hands
// out the handle returned last, so requests one after another (the upload
// worker's) go over one connection.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/http.h"
#include "platform/os_error.h"

namespace vi::platform {

namespace {

// curl_global_init runs once per process however many clients are made; its result is kept so
// every later make_http_client reports the same failure.
std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// libcurl makes its sockets without close-on-exec: a program started
// meanwhile (a service command's systemctl) would keep the server's
// connection open for its whole life.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // OR-ing SOCK_CLOEXEC into the type sets close-on-exec as the socket is made, so no exec in
  // another thread can slip in before a separate fcntl call.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Per-transfer state that the header, body, read and seek callbacks share through their user
// pointer; perform keeps it on its stack, so the callbacks only run inside curl_easy_perform.
struct Exchange {
  // The current header block; a new status line (an interim 1xx answer or a
  // followed redirect) starts a new one.
  int status = 0;
  std::vector<HttpHeader> headers;
  // Set by the blank line ending a block, but only for a final status (200 or more), so an interim
  // 1xx block never counts as the answer's headers.
  bool headers_complete = false;
  std::string body;
  // Lets perform tell a refusal by on_body apart from other write errors, which all surface as
  // CURLE_WRITE_ERROR.
  bool body_too_large = false;
  std::size_t max_body = kMaxAnswerBody;
  // Request body for PUT.
  std::string_view upload;
  // Offset of the next body byte on_read hands over; on_seek moves it when libcurl rewinds to send
  // the body again.
  std::size_t upload_pos = 0;
};

// libcurl passes each header line with its line ending: "Server: x\r\n" becomes "Server: x", and
// the blank line ending a block becomes empty.
std::string_view trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Strips spaces and tabs at both ends, e.g. ":  v \t" after the colon leaves "v".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// libcurl calls this once per header line, status lines included, for every response in the
// transfer; returning n says the whole line was taken, anything else aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line = trim_crlf(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A status line starts a new block: the previous response's status, headers and body (a
    // redirect's or a 1xx's) are dropped, so only the last response remains.
    ex->status = 0;
    ex->headers.clear();
    ex->headers_complete = false;
    ex->body.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, "HTTP/2 200"
      // gives 200, no digits give 0. The cap stops the loop on a long digit run before int
      // overflows, leaving a value above 999.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      ex->status = code;
    }
  } else if (line.empty()) {
    // A status of 0 or 1xx keeps this false, so a transfer that ends after such a block is not
    // taken as an answer.
    ex->headers_complete = ex->status >= 200;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Lines without a colon are ignored; the name keeps its case, and the value loses its
    // surrounding whitespace.
    ex->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Stops once the bytes held plus this chunk would pass max_body, or the announced length already
  // does; e.g. max_body 1000 with 600 held and a 500-byte chunk gives 1100 > 1000. A missing
  // announced length counts as 0.
  if (ex->body.size() + n > ex->max_body || announced_length(ex->headers).value_or(0) > ex->max_body) {
    ex->body_too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  ex->body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Copies at most what fits from upload_pos; returning 0 at the end tells libcurl the body is
  // done. E.g. 1,000,000 bytes offered 524,288 at a time go out as 524,288 then 475,712.
  const size_t n = std::min(size * count, ex->upload.size() - ex->upload_pos);
  std::memcpy(buffer, ex->upload.data() + ex->upload_pos, n);
  ex->upload_pos += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  // Only absolute positions inside the body are accepted; CURL_SEEKFUNC_FAIL makes libcurl abandon
  // the transfer.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > ex->upload.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  ex->upload_pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Timeouts, failures to establish a connection (resolution, refusal, TLS handshake, certificate
// and proxy problems) and everything else, such as errors on a connection already open.
HttpFailureKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return HttpFailureKind::Connect;
    default:
      return HttpFailureKind::Other;
  }
}

// Why libcurl gave up, in its own words ("Failed to connect to 127.0.0.1
// port 1 after 0 ms: Couldn't connect to server", "Could not resolve host:
// x.invalid", the TLS library's message), and the system's error under it
// when there is one ("Connection refused (os error 111)").
std::string failure_cause(CURL* easy, CURLcode rc, const char* error_buffer) {
  // The error buffer holds libcurl's detailed message when one was written; otherwise the generic
  // text for the code is used. Trailing line endings and spaces are cut.
  std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ')) cause.pop_back();
  // Only these failures set the system's error in this very transfer.
  const bool socket_failure = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
  long os_errno = 0;
  // A zero errno means no system error was recorded, and then nothing is added.
  if (socket_failure && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    cause += ": " + os_error(static_cast<int>(os_errno)).message();
  }
  return cause;
}

// A redirect status without Location is not followed by libcurl, so it counts as a final answer.
bool is_redirect(const Exchange& ex) {
  const bool redirect_status = ex.status == 301 || ex.status == 302 || ex.status == 303 || ex.status == 307 ||
                               ex.status == 308;
  if (!redirect_status) return false;
  return std::any_of(ex.headers.begin(), ex.headers.end(),
                     [](const HttpHeader& h) { return header_name_equals(h.name, "Location"); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl_slist_append returns null and leaves the old list intact; on success the
// returned head is the old head or, for an empty list, the new node, so release before reset keeps
// it from being freed twice.
bool slist_add(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

class CurlClient final : public HttpClient {
 public:
  // The lock callbacks are installed before sharing starts, so the shared DNS cache and TLS
  // sessions are guarded from first use; the client is the callbacks' user data and must outlive
  // every transfer on the share.
  CurlClient(CURLSH* share, HttpClientOptions options) : share_(share), options_(options) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Only idle handles are cleaned up here; send gives back each handle it borrowed before it
  // returns.
  ~CurlClient() override {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_share_cleanup(share_);
  }

  // A URL without an origin, a header that may not be sent, or a handle that cannot be made are
  // all reported as builder errors before any transfer.
  HttpResult send(const HttpRequest& request) override {
    const std::string& url = request.url;
    if (!url_origin(url)) return HttpFailure{HttpFailureKind::Other, failure_text("builder error", url)};
    for (const auto& h : request.headers) {
      if (!header_is_sendable(h)) return HttpFailure{HttpFailureKind::Other, failure_text("builder error", url)};
    }
    // perform reports failures as values, so the handle always goes back to the stack.
    CURL* easy = acquire();
    if (easy == nullptr) return HttpFailure{HttpFailureKind::Other, failure_text("builder error", url)};
    HttpResult result = perform(easy, request);
    release(easy);
    return result;
  }

  std::string describe() const override {
    return fmt::format("{} on {} (connect timeout {} ms)", kUserAgent, curl_version(),
                       options_.connect_timeout.count());
  }

 private:
  // ex, headers and error_buffer live in this frame; options that point at them are set only here
  // and cleared right after the transfer.
  HttpResult perform(CURL* easy, const HttpRequest& request) {
    const std::string& url = request.url;
    Exchange ex;
    ex.upload = request.body;
    ex.max_body = options_.max_answer_body;

    Slist headers;
    // An empty "Expect:" stops libcurl adding Expect: 100-continue and waiting before it sends a
    // large body.
    bool ok = slist_add(headers, "Accept: */*") && slist_add(headers, "Expect:");
    bool has_content_type = false;
    for (const auto& h : request.headers) {
      if (header_name_equals(h.name, "Content-Type")) has_content_type = true;
      // An empty value would make libcurl drop the header; "name;" sends it empty.
      ok = ok && slist_add(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // libcurl labels a POST body as a form unless told otherwise.
    if (!has_content_type) ok = ok && slist_add(headers, "Content-Type:");
    if (!ok) return HttpFailure{HttpFailureKind::Other, failure_text("builder error", url)};

    // Values below 1 ms are raised to 1, since libcurl reads 0 as no limit; e.g. a timeout of 0
    // becomes 1 ms. The deadline is taken before the transfer for failure_kind_at.
    const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const long connect_ms = static_cast<long>(std::max<std::int64_t>(1, options_.connect_timeout.count()));

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl copies string options when they are set, so temporaries like this may end with the
    // statement.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, std::string(allowed_redirect_schemes(url)).c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Credentials stay with the host that was asked (libcurl applies this to
    // custom Authorization headers too, for another host, port or scheme).
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // HTTP/2 is tried over TLS; plain http stays on HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

    // CURLOPT_POSTFIELDS does not copy, so request.body must stay unchanged until the transfer
    // ends; PUT streams the body through on_read instead.
    switch (request.method) {
      case HttpMethod::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Post:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        break;
      case HttpMethod::Put:
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &ex);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        break;
    }

    const CURLcode rc = curl_easy_perform(easy);
    // Pointers into this frame are cleared so the pooled handle keeps none; the cause is built
    // from error_buffer before its option goes.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    const std::string cause = rc == CURLE_OK ? std::string() : failure_cause(easy, rc, error_buffer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (rc == CURLE_OK) {
      // A clean finish without a final header block, e.g. only a 1xx arrived, is a send error
      // rather than an answer with status 0.
      if (!ex.headers_complete) return HttpFailure{HttpFailureKind::Other, failure_text("error sending request", url)};
      return HttpAnswer{ex.status, std::move(ex.headers), std::move(ex.body), std::nullopt};
    }
    // Too many hops, or a redirect to a scheme outside the allowed list, which libcurl reports as
    // CURLE_UNSUPPORTED_PROTOCOL with the redirect's headers in hand.
    if (rc == CURLE_TOO_MANY_REDIRECTS || (ex.headers_complete && is_redirect(ex) && rc == CURLE_UNSUPPORTED_PROTOCOL)) {
      return HttpFailure{HttpFailureKind::Other, failure_text("error following redirect", url)};
    }
    // With final headers in hand, the answer keeps its status and partial body and carries the
    // failure alongside.
    if (ex.headers_complete && !is_redirect(ex)) {
      // The status and headers arrived; only the body is missing.
      HttpFailure body_failure{failure_kind_at(classify(rc), deadline),
                               failure_text("request or response body error", url)};
      if (ex.body_too_large) body_failure = body_too_large(options_.max_answer_body, url);
      return HttpAnswer{ex.status, std::move(ex.headers), std::move(ex.body), std::move(body_failure)};
    }
    // Bad URLs or schemes before any response are reported as builder errors, like send's own
    // checks.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return HttpFailure{HttpFailureKind::Other, failure_text("builder error", url)};
    }
    return HttpFailure{failure_kind_at(classify(rc), deadline), failure_text("error sending request", url, cause)};
  }

  // Hands out the handle released last, so back-to-back requests reuse its open connection; the
  // lock is dropped before curl_easy_init, which may return null.
  CURL* acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* easy) {
    // curl_easy_reset clears the options but keeps the handle's open connections; beyond 8 idle
    // handles, extras are freed.
    curl_easy_reset(easy);
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(easy);
      return;
    }
    curl_easy_cleanup(easy);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex per kind of shared data, indexed by the kind; the modulo keeps the index inside
    // the array.
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].unlock();
  }

  static constexpr std::size_t kMaxIdleHandles = 8;
  static constexpr std::size_t kLockSlots = CURL_LOCK_DATA_LAST;

  CURLSH* share_;
  HttpClientOptions options_;
  std::array<std::mutex, kLockSlots> locks_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

// Each call makes a client with its own share and handle stack; only the first call runs the
// global initialisation.
Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return fail(fmt::format("cannot start the HTTP client: {}", curl_easy_strerror(g_curl_init_result)));
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail("cannot start the HTTP client: out of memory");
  return std::make_shared<CurlClient>(share, options);
}

}  // namespace vi::platform
