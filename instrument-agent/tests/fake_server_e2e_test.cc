// The standalone fake server, driven as the end-to-end tests and the demo
// drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/json.h"
#include "testing/cpp_httplib.h"
#include "upload/hash.h"
#include "program.h"
#include "testing/eventually.h"

namespace vi::e2e {
namespace {

// Runs the fake server as its own process and goes through enrolment, one single-request upload
// and the admin listings in order, so each step relies on the one before it.
TEST(FakeServerProgram, EnrolsStoresUploadsAndListsThem) {
  // The value given to --single-put-max comes back in the enrol answer as
  // limits.singlePutMaxBytes, checked below as 1000.
  FakeServerProcess server({"--code", "ABC-123", "--name", "HPLC 1", "--single-put-max", "1000"});
  ASSERT_TRUE(server.url().starts_with("http://127.0.0.1:")) << server.url();
  httplib::Client client(server.url());
  client.set_read_timeout(std::chrono::seconds(60));

  auto enrolled = client.Post("/api/instrument/enroll", R"({"code":"ABC-123"})", "application/json");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->status, 200);
  json::Value answer = json::Value::parse(enrolled->body);
  EXPECT_EQ(answer["instrument"]["name"], "HPLC 1");
  EXPECT_EQ(answer["instrument"]["limits"]["singlePutMaxBytes"], 1000);
  // The token from the first enrolment authorises the upload; the second post of the same code
  // must fail.
  const std::string auth = "Bearer " + answer["token"].get<std::string>();
  auto again = client.Post("/api/instrument/enroll", R"({"code":"ABC-123"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);  // a code is used once

  // The body "a,b\n1,2\n" is 8 bytes, which is the size expected in files.txt below.
  const std::string bytes = "a,b\n1,2\n";
  const std::string sha = sha256_hex(bytes);
  httplib::Headers headers{{"Authorization", auth}, {"x-vestrana-sha256", sha}, {"x-vestrana-upload-id", "u-1"}};
  // The path is URL-encoded: run%201%2Fa.csv is stored and listed as "run 1/a.csv".
  auto put = client.Put("/api/instrument/upload?path=run%201%2Fa.csv", headers, bytes, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;

  json::Value files = server.get("/fake/files");
  ASSERT_EQ(files["files"].size(), 1u) << files.dump();
  EXPECT_EQ(files["files"][0]["path"], "run 1/a.csv");
  EXPECT_EQ(files["files"][0]["sha256"], sha);
  EXPECT_EQ(files["files"][0]["size"], bytes.size());
  auto text = client.Get("/fake/files.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body, sha + "  8  run 1/a.csv\n");
  json::Value requests = server.get("/fake/requests");
  // Three recorded requests: the two enrol posts and the PUT, which is why the PUT sits at index
  // 2.
  ASSERT_EQ(requests.size(), 3u) << requests.dump();  // the admin routes are not recorded
  EXPECT_EQ(requests[2]["method"], "PUT");
  EXPECT_EQ(requests[2]["bodySize"], bytes.size());

  EXPECT_EQ(server.stop(), 0);
}

TEST(FakeServerProgram, HoldsPartUploadsUntilReleased) {
  // A part size of 4 splits the 8-byte file into two parts: "abcd" and "efgh".
  FakeServerProcess server({"--part-size", "4"});
  ASSERT_FALSE(server.url().empty());
  httplib::Client client(server.url());
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers auth{{"Authorization", "Bearer fake-token"}};
  const std::string bytes = "abcdefgh";
  json::Value create{{"action", "create"}, {"path", "big.bin"}, {"size", 8}, {"uploadId", "u-2"},
                     {"sha256", sha256_hex(bytes)}};
  auto created = client.Post("/api/instrument/upload/multipart", auth, create.dump(), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string id = json::Value::parse(created->body)["multipartId"];

  // With after=1, part 1 is answered at once and part 2 waits until /fake/release.
  ASSERT_TRUE(client.Post("/fake/hold-parts?after=1"));
  // Each part call makes its own client, so the held part can wait on another thread while the
  // main client posts the release.
  auto part = [&](int n) {
    httplib::Client c(server.url());
    c.set_read_timeout(std::chrono::seconds(120));
    auto res = c.Put("/api/instrument/upload/multipart?multipartId=" + id + "&uploadId=u-2&partNumber=" +
                         std::to_string(n),
                     auth, bytes.substr(static_cast<std::size_t>(n - 1) * 4, 4), "application/octet-stream");
    return res ? res->status : -1;
  };
  EXPECT_EQ(part(1), 200);
  auto second = std::async(std::launch::async, part, 2);
  // Held: the answer does not come until released.
  EXPECT_TRUE(vi::testing::eventually([&] { return server.get("/fake/held")["held"] == 1; },
                                      std::chrono::seconds(60), std::chrono::milliseconds(10)));
  // Checked again as an assert so the test stops before releasing if the hold was never seen.
  ASSERT_EQ(server.get("/fake/held")["held"], 1);
  json::Value open = server.get("/fake/multiparts");
  // While part 2 is held, only part 1 is recorded as stored.
  EXPECT_EQ(open["open"][0]["parts"], json::Value::array({1})) << open.dump();
  ASSERT_TRUE(client.Post("/fake/release"));
  // get() blocks until the released part 2 is answered; only then does the server record both
  // parts.
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(server.get("/fake/multiparts")["open"][0]["parts"], json::Value::array({1, 2}));

  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vi::e2e
