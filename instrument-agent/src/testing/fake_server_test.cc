// The fake server's own checks: what it records as protocol errors (so that
// the crash soak can trust an empty list) and what its fault storms do.
#include "testing/fake_server.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/cpp_httplib.h"
#include "testing/eventually.h"
#include "upload/hash.h"

namespace vi::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One route serves creation and completion (POST, told apart by "action"), parts (PUT) and resume
// (GET); only the query and method differ.
const std::string kMultipart = "/api/instrument/upload/multipart";
const std::string kSingle = "/api/instrument/upload";

// A client of the fake server, speaking the instrument API by hand.
class Client {
 public:
  // Each exchange waits up to 30 seconds for an answer before its result turns into an error.
  explicit Client(const FakeServer& server) : http_(server.base_url()) {
    http_.set_read_timeout(std::chrono::seconds(30));
  }
  httplib::Result put_single(const std::string& path, const std::string& bytes, const std::string& upload_id,
                             std::optional<std::string> sha256 = std::nullopt) {
    // The checksum header defaults to the hash of the bytes sent; passing another hash lets a test
    // send bytes that do not match it.
    return http_.Put(kSingle + "?path=" + path,
                     {auth(), {"x-vestrana-sha256", sha256.value_or(sha256_hex(bytes))}, {"x-vestrana-upload-id", upload_id}},
                     bytes, "application/octet-stream");
  }
  // Creates a multipart upload; its id, or "" when refused.
  std::string create(const std::string& path, const std::string& bytes, const std::string& upload_id) {
    // The body announces the whole file's size and hash before any part is sent; with the
    // fixture's parts of 4 bytes, kFile's 14 bytes make four parts, the last of 2.
    return field_of(post(json{{"action", "create"},
                              {"path", path},
                              {"size", bytes.size()},
                              {"sha256", sha256_hex(bytes)},
                              {"uploadId", upload_id}}),
                    "multipartId");
  }
  // Sends a part; its ETag, or "" when refused.
  std::string part(const std::string& id, const std::string& upload_id, int number, const std::string& bytes) {
    // The ids and the part number go in the query; the ETag is read from the "etag" text of the
    // JSON answer, not from a header.
    return field_of(http_.Put(kMultipart + "?multipartId=" + id + "&uploadId=" + upload_id +
                                  "&partNumber=" + std::to_string(number),
                              {auth()}, bytes, "application/octet-stream"),
                    "etag");
  }
  json resume(const std::string& id, const std::string& upload_id) {
    auto res = http_.Get(kMultipart + "?multipartId=" + id + "&uploadId=" + upload_id, {auth()});
    if (!res) {
      ADD_FAILURE() << "resume: no answer: " << httplib::to_string(res.error());
      return json();
    }
    // Parsing without exceptions gives a discarded value on bad JSON, so a malformed answer fails
    // the check instead of throwing.
    json body = json::parse(res->body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << "resume: " << res->body;
    return body;
  }
  // The completion list is sent as given, unchecked, so a test can hand the server a wrong list.
  httplib::Result complete(const std::string& id, const std::string& upload_id, const json& parts) {
    return post(json{{"action", "complete"}, {"multipartId", id}, {"uploadId", upload_id}, {"parts", parts}});
  }
  httplib::Result config() { return http_.Get("/api/instrument/config", {auth()}); }

 private:
  httplib::Result post(const json& body) { return http_.Post(kMultipart, {auth()}, body.dump(), "application/json"); }
  // The text `key` of an answer 200; "" when the server refused. No answer
  // at all, or one without the text, fails the test.
  static std::string field_of(const httplib::Result& res, const std::string& key) {
    if (!res) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
      return "";
    }
    // A refusal is no test failure here: several missteps expect the server to refuse, and the
    // caller just sees "".
    if (res->status != 200) return "";
    const json body = json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
      ADD_FAILURE() << "no " << key << " in " << res->body;
      return "";
    }
    return body[key].get<std::string>();
  }
  static std::pair<std::string, std::string> auth() { return {"Authorization", "Bearer test-token"}; }
  httplib::Client http_;
};

// Three parts of four bytes and one of two.
const std::string kFile = "aaaabbbbccccdd";

class FakeServerChecks : public ::testing::Test {
 protected:
  FakeServerChecks() {
    // Parts of 4 bytes with 0 as the part limit, and a single upload of at most 8 bytes, so
    // "123456789" is over it.
    server_.set_multipart_limits(4, 0);
    server_.set_instrument(json{{"limits", {{"singlePutMaxBytes", 8}}}});
  }
  FakeServer server_;
  // Declared after server_, so the server exists and has its address when the client is built.
  Client client_{server_};
};

TEST_F(FakeServerChecks, ACorrectClientLeavesNoProtocolErrorAndEachNewVersionIsOneStore) {
  ASSERT_EQ(client_.put_single("a.csv", "1,2\n", "u-1")->status, 200);
  // Same path, bytes and upload id: answered 200 again, but the store count below stays at two.
  ASSERT_EQ(client_.put_single("a.csv", "1,2\n", "u-1")->status, 200);  // replayed: no new version
  // A create whose answer was lost, made again for the same file.
  ASSERT_FALSE(client_.create("big.bin", kFile, "u-2").empty());
  // The repeated create must answer with an id; the rest of the test uses this one.
  const std::string id = client_.create("big.bin", kFile, "u-2");
  const std::string e1 = client_.part(id, "u-2", 1, "aaaa");
  // A resume lists part 1 only; parts it lists must never be sent again (see the next test).
  ASSERT_EQ(client_.resume(id, "u-2")["parts"].size(), 1u);
  // A part whose answer was lost, not listed by a resume, may be sent again.
  client_.part(id, "u-2", 2, "bbbb");
  const std::string e2 = client_.part(id, "u-2", 2, "bbbb");
  const std::string e3 = client_.part(id, "u-2", 3, "cccc");
  // The last part carries the rest: 14 − 3 × 4 = 2 bytes.
  const std::string e4 = client_.part(id, "u-2", 4, "dd");
  json parts = json::array();
  for (const auto& [n, e] : {std::pair{1, e1}, {2, e2}, {3, e3}, {4, e4}}) parts.push_back({{"partNumber", n}, {"etag", e}});
  // The completion list pairs each part number with the ETag of its last send.
  ASSERT_EQ(client_.complete(id, "u-2", parts)->status, 200);
  ASSERT_EQ(client_.complete(id, "u-2", parts)->status, 200);  // replayed

  // The message is streamed only when the check fails, that is when the list has an entry for
  // front() to read.
  EXPECT_TRUE(server_.protocol_errors().empty()) << server_.protocol_errors().front();
  const auto stores = server_.stores();
  // One store per new version: a.csv once and big.bin once; both replays added none.
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].path, "a.csv");
  EXPECT_EQ(stores[0].upload_id, "u-1");
  EXPECT_FALSE(stores[0].multipart);
  EXPECT_EQ(stores[1].path, "big.bin");
  EXPECT_EQ(stores[1].sha256, sha256_hex(kFile));
  EXPECT_EQ(stores[1].size, kFile.size());
  EXPECT_TRUE(stores[1].multipart);
}

TEST_F(FakeServerChecks, RecordsWhatACorrectClientNeverSends) {
  struct Case {
    const char* name;
    std::function<void(Client&)> misstep;
    const char* recorded;
  };
  const std::vector<Case> cases{
      {"part listed by a resume sent again",
       [](Client& c) {
         const std::string id = c.create("f", kFile, "u");
         c.part(id, "u", 1, "aaaa");
         c.resume(id, "u");
         c.part(id, "u", 1, "aaaa");
       },
       "part 1 of mp-1: sent again after a resume listed it"},
      {"completion list with a wrong etag",
       [](Client& c) {
         const std::string id = c.create("f", kFile, "u");
         c.part(id, "u", 1, "aaaa");
         // The recorded text echoes the list as dumped, keys in sorted order, hence "etag" before
         // "partNumber".
         c.complete(id, "u", json::array({{{"partNumber", 1}, {"etag", "\"x\""}}}));
       },
       "completion list of mp-1 differs from the parts held: [{\"etag\":\"\\\"x\\\"\",\"partNumber\":1}]"},
      {"completion list with a part missing",
       [](Client& c) {
         const std::string id = c.create("f", kFile, "u");
         const std::string e1 = c.part(id, "u", 1, "aaaa");
         c.part(id, "u", 2, "bbbb");
         // Only part 1 is listed: 4 bytes against a file of 14, although part 2 is held too.
         c.complete(id, "u", json::array({{{"partNumber", 1}, {"etag", e1}}}));
       },
       "completion of mp-1 with parts of 4 bytes for a file of 14"},
      {"part of the wrong length",
       [](Client& c) { c.part(c.create("f", kFile, "u"), "u", 4, "d"); },
       "part 4 of mp-1: 1 bytes where the part has 2"},
      {"part out of range",
       [](Client& c) { c.part(c.create("f", kFile, "u"), "u", 5, "d"); },
       "part 5 of mp-1: out of range"},
      {"upload id of a stored file used for other contents",
       [](Client& c) {
         c.put_single("a", "one", "u");
         c.put_single("a", "two", "u");
       },
       "upload id u of a used again for other contents (a)"},
      {"upload id of an open upload used for another file",
       [](Client& c) {
         c.create("f", kFile, "u");
         c.create("g", kFile, "u");
       },
       "upload id u of the open upload mp-1 used again for other contents (g)"},
      {"single upload whose bytes do not match its checksum",
       [](Client& c) { c.put_single("a", "one", "u", sha256_hex("two")); },
       "single upload of a whose bytes do not match its x-vestrana-sha256"},
      {"single upload over singlePutMaxBytes",
       [](Client& c) { c.put_single("a", "123456789", "u"); },
       "single upload of a with 9 bytes, over singlePutMaxBytes 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so each case's first multipart is mp-1 and no case's errors reach
    // another's list; the fixture's server_ is not used here.
    FakeServer server;
    server.set_multipart_limits(4, 0);
    server.set_instrument(json{{"limits", {{"singlePutMaxBytes", 8}}}});
    Client client(server);
    c.misstep(client);
    // Exactly one recorded text per misstep, word for word.
    EXPECT_EQ(server.protocol_errors(), std::vector<std::string>{c.recorded});
  }
}

TEST_F(FakeServerChecks, AStormFaultsItsShareOfCallsAndCountsThemByKind) {
  // A share of 1 faults every call, so each of the 60 calls is counted under exactly one kind.
  server_.set_faults(FaultPlan{.share = 1, .seed = 7, .late = 50ms, .quota_hold = 200ms, .retry_after_secs = 0});
  int failed = 0;
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    auto res = client_.config();
    // Each fault shows as a failed exchange or an answer that is no settings record.
    if (!res || res->status != 200 || !json::parse(res->body, nullptr, false).is_object() ||
        !json::parse(res->body, nullptr, false).contains("instrument")) {
      ++failed;
    }
  }
  std::uint64_t injected = 0;
  for (const auto& [kind, n] : server_.faults_injected()) {
    // Every kind counted must be one that the server names among its fault kinds.
    EXPECT_NE(std::find(FakeServer::fault_kinds().begin(), FakeServer::fault_kinds().end(), kind),
              FakeServer::fault_kinds().end());
    injected += n;
  }
  EXPECT_EQ(injected, static_cast<std::uint64_t>(kCalls));
  // The late answers and the quota holds do answer a settings call in full.
  const auto late_or_hold = server_.faults_injected()["late answer"] + server_.faults_injected()["quota hold"];
  // Late answers and quota holds still answer a settings call in full; every other kind makes it
  // fail, so the two counts add up to the calls.
  EXPECT_EQ(static_cast<std::uint64_t>(failed) + late_or_hold, static_cast<std::uint64_t>(kCalls));

  // A quota hold holds uploads until its time is up, then lifts.
  constexpr auto kHold = 1500ms;
  // Late answers of 1 ms keep the loop quick; the search below stops at the first quota hold.
  server_.set_faults(FaultPlan{.share = 1, .seed = 1, .late = 1ms, .quota_hold = kHold});
  const std::uint64_t holds_before = server_.faults_injected()["quota hold"];
  auto before_last = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && server_.faults_injected()["quota hold"] == holds_before; ++i) {
    // Taken before each call, so after the loop it is a time before the call that began the hold.
    before_last = std::chrono::steady_clock::now();
    client_.config();
  }
  ASSERT_EQ(server_.faults_injected()["quota hold"], holds_before + 1);
  // Share 0 ends the storm, so the upload below meets only the running hold and no new fault.
  server_.set_faults(FaultPlan{.share = 0});
  auto held = client_.put_single("q", "q", "u-q");
  ASSERT_TRUE(held);
  // The hold began after `before_last`, so an answer within kHold of it was held.
  if (std::chrono::steady_clock::now() - before_last < kHold) {
    EXPECT_EQ(held->status, 402) << held->body;
  }
  // Retries the same upload until the hold lifts and it is stored with 200.
  EXPECT_TRUE(eventually([&] {
    auto res = client_.put_single("q", "q", "u-q");
    return res && res->status == 200;
  }));
}

}  // namespace
}  // namespace vi::testing
