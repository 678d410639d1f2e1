/*
 * Runs the HTTP client end to end against a local fake server that scripts answers and records
 * each request it gets, and checks the pure helpers directly. The client cases cover what reaches
 * the wire, connection reuse for sequential and overlapping requests, what redirects do to
 * Authorization, headers and URLs that cannot be sent, connect failures, deadlines, and body
 * failures that keep the status. Each test builds its own server and client, so recorded requests
 * never mix between tests.
 */
#include "platform/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "testing/cpp_httplib.h"
#include "testing/fake_server.h"

namespace vi::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::ScriptedAnswer;

// Shortens the connect timeout to 2 s; max_body lets a test lower the body limit, as the
// body-failure test does with 4096.
std::shared_ptr<HttpClient> test_client(std::size_t max_body = kMaxAnswerBody) {
  HttpClientOptions options;
  options.connect_timeout = 2s;
  options.max_answer_body = max_body;
  auto client = make_http_client(options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

// A GET with a 10 s deadline; tests set a shorter or longer one where they need it.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

// On a failure, records a test failure and returns an empty answer with status 0, so the caller's
// own checks fail instead of std::get throwing.
HttpAnswer answer_of(const HttpResult& result) {
  if (const auto* failure = std::get_if<HttpFailure>(&result)) {
    ADD_FAILURE() << "no answer: " << failure->description;
    return {};
  }
  return std::get<HttpAnswer>(result);
}

TEST(HttpTransport, SendsMethodHeadersAndBodyAsGiven) {
  FakeServer server;
  server.script("PUT", "/x", ScriptedAnswer::json(201, R"({"ok":true})"));
  auto client = test_client();
  const std::string body = "raw bytes";
  // The query must reach the server apart from the path: path "/x", query "a=1".
  HttpRequest r = get(server.base_url() + "/x?a=1");
  r.method = HttpMethod::Put;
  r.headers = {{"X-One", "1"}, {"x-two", "two words"}};
  r.body = body;
  const HttpAnswer a = answer_of(client->send(r));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"ok":true})");
  ASSERT_NE(a.header("content-type"), nullptr);
  EXPECT_EQ(a.header("Content-Type")->value, "application/json");

  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& req = recorded[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/x");
  EXPECT_EQ(req.query, "a=1");
  EXPECT_EQ(req.body, body);
  // Names match case-insensitively on both ends, so "x-two" is found as "X-Two".
  EXPECT_EQ(req.header("X-One"), "1");
  EXPECT_EQ(req.header("X-Two"), "two words");
  EXPECT_EQ(req.header("User-Agent"), "vestrana-instrument/0.1.0");
  EXPECT_EQ(req.header("Accept"), "*/*");
  // Nine is the size of "raw bytes"; the client adds no Content-Type and no Expect header of its
  // own.
  EXPECT_EQ(req.header("Content-Length"), "9");
  EXPECT_EQ(req.header_count("Content-Type"), 0u);
  EXPECT_EQ(req.header_count("Expect"), 0u);
}

TEST(HttpTransport, PostCarriesOnlyTheGivenContentType) {
  FakeServer server;
  auto client = test_client();
  HttpRequest r = get(server.base_url() + "/api/instrument/enroll");
  r.method = HttpMethod::Post;
  r.headers = {{"Content-Type", "application/json"}};
  const std::string body = R"({"code":"x"})";
  r.body = body;
  (void)client->send(r);
  const auto req = server.requests().at(0);
  // Exactly one Content-Type: the client must not add a second one for a POST body.
  EXPECT_EQ(req.header_count("Content-Type"), 1u);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, body);
}

TEST(HttpTransport, ReusesOneConnectionAcrossThreads) {
  FakeServer server;
  auto client = test_client();
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next starts, so the three requests run one after another,
    // each from a different thread.
    std::thread([&] { (void)client->send(get(server.base_url() + "/api/instrument/config")); }).join();
  }
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3u);
  // The same remote port on the server's side means the same TCP connection served them.
  EXPECT_EQ(recorded[0].remote_port, recorded[1].remote_port);
  EXPECT_EQ(recorded[1].remote_port, recorded[2].remote_port);
}

TEST(HttpTransport, ASecondRequestAfterTheFirstHasEndedReusesItsConnection) {
  FakeServer server;
  ScriptedAnswer slow = ScriptedAnswer::json(200, "{}");
  slow.delay = 500ms;
  server.script("GET", "/slow", slow);
  auto client = test_client();
  // Two requests at once: two connections, each kept by the request's own
  // handle.
  std::thread other([&] { (void)client->send(get(server.base_url() + "/slow")); });
  // Waiting until /slow has reached the server makes /a certain to overlap it, so a second
  // connection is needed.
  ASSERT_TRUE(server.wait_for_requests(1));
  (void)client->send(get(server.base_url() + "/a"));
  other.join();

  // Once both have ended, two sequential requests must share one connection.
  server.clear_requests();
  (void)client->send(get(server.base_url() + "/first"));
  (void)client->send(get(server.base_url() + "/second"));
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].remote_port, recorded[1].remote_port);
}

// Connections are never shared by two requests at the same time (libcurl does
// not support it): many threads sending through one client each get their own
// answer whole. Run under the sanitizers, and by hand under ThreadSanitizer.
TEST(HttpTransport, ManyThreadsAtOnceEachGetTheirOwnAnswer) {
  FakeServer server;
  server.set_interceptor([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.body, "application/octet-stream");
    return true;
  });
  auto client = test_client();
  // Padding by r % 4 gives bodies of about 0, 16, 32 and 48 KiB, filled with the letter 'a' + t,
  // so an answer that went to the wrong thread never matches.
  constexpr int kThreads = 8, kRequests = 25;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The latch holds every thread until all eight have arrived, so their sends overlap.
      start.arrive_and_wait();
      for (int r = 0; r < kRequests; ++r) {
        const std::string body = fmt::format("thread {} request {} ", t, r) + std::string(16'384 * (r % 4), 'a' + t);
        HttpRequest request = get(server.base_url() + "/echo");
        request.method = r % 2 == 0 ? HttpMethod::Put : HttpMethod::Post;
        request.body = body;
        request.timeout = 60s;
        const HttpResult result = client->send(request);
        const auto* answer = std::get_if<HttpAnswer>(&result);
        // A missing answer, a wrong status, a body failure or a foreign body each count as one
        // wrong request.
        if (answer == nullptr || answer->status != 200 || answer->body_failure || answer->body != body) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpTransport, RedirectOnTheSameOriginKeepsAuthorization) {
  FakeServer server;
  // A 307 to the same base URL keeps scheme, host and port, so Authorization must survive it.
  server.script("GET", "/a", ScriptedAnswer::redirect(307, server.base_url() + "/b"));
  server.script("GET", "/b", ScriptedAnswer::json(200, "{}"));
  auto client = test_client();
  HttpRequest r = get(server.base_url() + "/a");
  r.headers = {{"Authorization", "Bearer secret"}};
  EXPECT_EQ(answer_of(client->send(r)).status, 200);
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].path, "/b");
  EXPECT_EQ(recorded[1].header("Authorization"), "Bearer secret");
}

TEST(HttpTransport, RedirectToAnotherHostOrPortDropsAuthorization) {
  FakeServer first;
  FakeServer second;
  second.script("GET", "/landing", ScriptedAnswer::json(200, "{}"));
  // Five answers are scripted for /a and five requests follow; every one is expected to land on
  // the second server without Authorization but still with X-Client-Type.
  for (int status : {301, 302, 307, 308}) {
    first.script("GET", "/a", ScriptedAnswer::redirect(status, second.base_url() + "/landing"));
  }
  // The same server under another name is another host.
  first.script("GET", "/a",
               ScriptedAnswer::redirect(307, "http://localhost:" + std::to_string(second.port()) + "/landing"));
  auto client = test_client();
  for (int i = 0; i < 5; ++i) {
    HttpRequest r = get(first.base_url() + "/a");
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Client-Type", "instrument-agent"}};
    (void)client->send(r);
  }
  const auto landed = second.requests();
  ASSERT_EQ(landed.size(), 5u);
  for (const auto& req : landed) {
    EXPECT_EQ(req.header_count("Authorization"), 0u);
    EXPECT_EQ(req.header("X-Client-Type"), "instrument-agent");
  }
}

TEST(HttpTransport, RedirectRulesByScheme) {
  EXPECT_EQ(allowed_redirect_schemes("https://example.org/x"), "https");
  EXPECT_EQ(allowed_redirect_schemes("HTTPS://example.org/x"), "https");
  EXPECT_EQ(allowed_redirect_schemes("http://127.0.0.1:8080/x"), "http,https");
  // Text that is no URL at all gets the https-only rule.
  EXPECT_EQ(allowed_redirect_schemes("nonsense"), "https");
}

TEST(HttpTransport, UrlOrigins) {
  EXPECT_EQ(url_origin("https://Example.org/a?b"), (UrlOrigin{"https", "example.org", 443}));
  EXPECT_EQ(url_origin("http://user:pw@host:81"), (UrlOrigin{"http", "host", 81}));
  EXPECT_EQ(url_origin("http://[::1]:8080/x"), (UrlOrigin{"http", "[::1]", 8080}));
  EXPECT_EQ(url_origin("http://127.0.0.1@evil/"), (UrlOrigin{"http", "evil", 80}));
  // An empty port after the colon falls back to 80, and the host keeps its trailing dot.
  EXPECT_EQ(url_origin("HTTP://LOCALHOST.:/x"), (UrlOrigin{"http", "localhost.", 80}));
  // An unclosed IPv6 bracket, a non-http scheme, a port above 65535, a non-URL and an empty host
  // each give nullopt.
  EXPECT_EQ(url_origin("http://[::1"), std::nullopt);
  EXPECT_EQ(url_origin("ftp://host/"), std::nullopt);
  EXPECT_EQ(url_origin("http://host:99999/"), std::nullopt);
  EXPECT_EQ(url_origin("not a url"), std::nullopt);
  EXPECT_EQ(url_origin("http:///path"), std::nullopt);
}

TEST(HttpTransport, AnnouncedLengthIsTheFirstContentLengthWhenItIsANumber) {
  struct Case {
    std::vector<HttpHeader> headers;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Content-Type", "text/plain"}, {"content-length", "12"}}, 12},
      {{{"Content-Length", "0"}}, 0},
      {{{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", "12x"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "x"}, {"Content-Length", "5"}}, std::nullopt},
      {{{"Content-Length", "7"}, {"Content-Length", "5"}}, 7},
  };
  // 18446744073709551615 is UINT64_MAX and is accepted while one more overflows; a bad first
  // header wins over a valid second one.
  for (const auto& c : cases) {
    EXPECT_EQ(announced_length(c.headers), c.length) << (c.headers.empty() ? "no headers" : c.headers.front().value);
  }
}

TEST(HttpTransport, HeaderThatWouldInjectALineIsNeverSent) {
  FakeServer server;
  auto client = test_client();
  HttpRequest r = get(server.base_url() + "/x");
  // The CR LF in the value would start a header line of its own if it were sent.
  r.headers = {{"Authorization", "Bearer tok\r\nX-Evil: 1"}};
  const HttpResult result = client->send(r);
  ASSERT_TRUE(std::holds_alternative<HttpFailure>(result));
  const auto& failure = std::get<HttpFailure>(result);
  EXPECT_EQ(failure.kind, HttpFailureKind::Other);
  // The description names only the URL; nothing of the header value, such as "tok", appears in it.
  EXPECT_EQ(failure.description, "builder error for url (" + server.base_url() + "/x)");
  EXPECT_EQ(failure.description.find("tok"), std::string::npos);
  // The request is refused before any connection, so the server records none.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpTransport, AnUnusableAddressIsABuilderError) {
  auto client = test_client();
  // With no scheme or host, the client cannot build a request from this text.
  const HttpResult result = client->send(get("not a url/api/instrument/config"));
  ASSERT_TRUE(std::holds_alternative<HttpFailure>(result));
  EXPECT_EQ(std::get<HttpFailure>(result).kind, HttpFailureKind::Other);
  EXPECT_EQ(std::get<HttpFailure>(result).description, "builder error for url (not a url/api/instrument/config)");
}

TEST(HttpTransport, DebugFormHidesTheToken) {
  HttpRequest r = get("http://h/x");
  r.headers = {{"authorization", "Bearer s3cret"}, {"X-Client-Type", "instrument-agent"}};
  const std::string text = r.debug();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("authorization: <redacted>"), std::string::npos);
  EXPECT_NE(text.find("X-Client-Type: instrument-agent"), std::string::npos);
}

// A connection that cannot be made is a connect failure whose description
// names the cause in the platform's words, after the usual description.
TEST(HttpTransport, AFailedConnectionIsAConnectFailureThatNamesItsCause) {
  // Closing the server at the end of this block leaves a port on which nothing listens, so
  // connecting to it is refused.
  std::string refused;
  {
    FakeServer gone;  // its port was bound, and is free again
    refused = gone.base_url() + "/x";
  }
  FakeServer plain;  // answers plain http only
  const std::string plain_base = plain.base_url();
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> causes;  // one of them
  } cases[] = {
      {"a refused port", refused, {"Connection refused", "connection refused"}},
      {"an unknown host", "http://no-such-host.invalid/x", {"Could not resolve host"}},
      {"https to a plain http server", "https://" + plain_base.substr(plain_base.find("://") + 3) + "/x",
       {"SSL", "TLS"}},
  };
  // A .invalid name never resolves, and https to a plain http server fails in the TLS handshake;
  // both count as Connect.
  auto client = test_client();
  for (const auto& c : cases) {
    const HttpResult result = client->send(get(c.url));
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(result)) << c.what;
    const HttpFailure& failure = std::get<HttpFailure>(result);
    EXPECT_EQ(failure.kind, HttpFailureKind::Connect) << c.what << ": " << failure.description;
    const std::string prefix = "error sending request for url (" + c.url + "): ";
    EXPECT_TRUE(failure.description.starts_with(prefix)) << c.what << ": " << failure.description;
    const auto named = [&](const std::string& cause) { return failure.description.find(cause) != std::string::npos; };
    // Any one of the case's listed wordings is enough.
    EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(), named)) << c.what << ": " << failure.description;
    EXPECT_EQ(failure.description.find('\n'), std::string::npos) << c.what << ": one line";
  }
}

TEST(HttpTransport, AFailureAtTheDeadlineIsATimeOutWhateverThePlatformSaid) {
  const auto now = std::chrono::steady_clock::now();
  // A deadline already past turns any reported kind into TimedOut.
  EXPECT_EQ(failure_kind_at(HttpFailureKind::Other, now - 1s), HttpFailureKind::TimedOut);
  EXPECT_EQ(failure_kind_at(HttpFailureKind::Connect, now - 1s), HttpFailureKind::TimedOut);
  // A timer that ends the wait a moment early still ends it at the deadline.
  EXPECT_EQ(failure_kind_at(HttpFailureKind::Other, now + kTimerSlack / 2), HttpFailureKind::TimedOut);
  // Far from the deadline, the reported kind is kept.
  EXPECT_EQ(failure_kind_at(HttpFailureKind::Other, now + 1h), HttpFailureKind::Other);
  EXPECT_EQ(failure_kind_at(HttpFailureKind::Connect, now + 1h), HttpFailureKind::Connect);
}

TEST(HttpTransport, DeadlineBeforeTheAnswerIsATimeOut) {
  FakeServer server;
  ScriptedAnswer slow = ScriptedAnswer::json(200, "{}");
  slow.delay = 30s;
  server.script("GET", "/slow", slow);
  auto client = test_client();
  HttpRequest r = get(server.base_url() + "/slow");
  // A 300 ms deadline against a 30 s delay ends the wait before any answer arrives.
  r.timeout = 300ms;
  const HttpResult result = client->send(r);
  ASSERT_TRUE(std::holds_alternative<HttpFailure>(result));
  EXPECT_EQ(std::get<HttpFailure>(result).kind, HttpFailureKind::TimedOut);
}

TEST(HttpTransport, BodyFailuresKeepTheStatus) {
  FakeServer server;
  ScriptedAnswer cut = ScriptedAnswer::json(200, std::string(1000, 'x'));
  cut.cut_after = 100;
  server.script("GET", "/cut", cut);
  ScriptedAnswer stalled = ScriptedAnswer::json(503, std::string(1000, 'y'));
  stalled.stall = 30s;
  server.script("GET", "/stall", stalled);
  server.script("GET", "/big", ScriptedAnswer::json(200, std::string(5000, 'z')));
  // The body limit is lowered to 4096 bytes for the /big case.
  auto client = test_client(4096);

  // The /cut answer stops partway through its 1000-byte body; the status 200 still comes back.
  const HttpAnswer a = answer_of(client->send(get(server.base_url() + "/cut")));
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(a.body_failure.has_value());

  HttpRequest r = get(server.base_url() + "/stall");
  r.timeout = 300ms;
  // The stalled 503 outlasts the 300 ms deadline while its body is read, so the body failure is a
  // time-out and the status is kept.
  const HttpAnswer b = answer_of(client->send(r));
  EXPECT_EQ(b.status, 503);
  ASSERT_TRUE(b.body_failure.has_value());
  EXPECT_EQ(b.body_failure->kind, HttpFailureKind::TimedOut);

  const HttpAnswer c = answer_of(client->send(get(server.base_url() + "/big")));
  EXPECT_EQ(c.status, 200);
  ASSERT_TRUE(c.body_failure.has_value());
  EXPECT_EQ(c.body.size(), 0u);  // the announced length alone refuses it
  EXPECT_EQ(c.body_failure->kind, HttpFailureKind::Other);
  // 5000 bytes exceed the 4096 limit, so the text is body_too_large's wording with that limit.
  EXPECT_EQ(c.body_failure->description, "answer body over 4096 bytes for url (" + server.base_url() + "/big)");
}

}  // namespace
}  // namespace vi::platform
