/*
 * Tests the abort helpers against UploadEnv's scripted fake server and its store, checking the
 * requests sent, the pending rows left and the log lines. SQL triggers written into the store's
 * tables make chosen store writes fail, which shows that those errors reach the caller.
 */
#include "upload/aborts.h"

#include <gtest/gtest.h>

#include "testing/upload_env.h"

namespace vi {
namespace {

using testing::ScriptedAnswer;
using testing::UploadEnv;

const std::string kMultipart = "/api/instrument/upload/multipart";

class AbortsTest : public ::testing::Test {
 protected:
  std::vector<PendingAbort> pending() {
    auto list = env.store->list_pending_aborts();
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<PendingAbort>{};
  }
  // Counts POST requests whose body asks for an abort, whatever their path.
  std::size_t abort_requests() {
    std::size_t n = 0;
    for (auto& r : env.server.requests())
      n += r.method == "POST" && r.body.find(R"("action":"abort")") != std::string::npos;
    return n;
  }
  // Scripts one 503 answer with times set to 0; the retry tests rely on it answering every abort
  // request with that failure.
  void failing_aborts() {
    env.server.script("POST", kMultipart, [] {
      auto a = ScriptedAnswer::error(503, "DOWN", "maintenance");
      a.times = 0;
      return a;
    }());
  }

  testing::LogCapture logs;
  UploadEnv env;
};

TEST_F(AbortsTest, FirstAttemptThatSucceedsOrFindsTheUploadGoneRemembersNothing) {
  env.server.script("POST", kMultipart, ScriptedAnswer::json(200, "null"));
  ASSERT_TRUE(abort_abandoned_upload(env.api, *env.store, "mp-1", "u-1", "a.csv"));
  // The fake server does not know mp-2: UPLOAD_NOT_FOUND.
  ASSERT_TRUE(abort_abandoned_upload(env.api, *env.store, "mp-2", "u-2", "b.csv"));
  EXPECT_TRUE(pending().empty());
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both calls reached the server, and the second request's body shows the fields that an abort
  // sends.
  EXPECT_EQ(requests[1].body, R"({"action":"abort","multipartId":"mp-2","uploadId":"u-2"})");
}

TEST_F(AbortsTest, FailedFirstAttemptIsRememberedOnce) {
  failing_aborts();
  ASSERT_TRUE(abort_abandoned_upload(env.api, *env.store, "mp-1", "u-1", "a.csv"));
  // After one bump the row shows attempts 1, so the expectation below proves that the second
  // failure, with u-other, neither added a row nor reset the first.
  ASSERT_TRUE(env.store->bump_abort_attempts("mp-1"));
  ASSERT_TRUE(abort_abandoned_upload(env.api, *env.store, "mp-1", "u-other", "a.csv"));
  EXPECT_EQ(pending(), (std::vector<PendingAbort>{{"mp-1", "u-1", 1}}));
  auto warned = logs.starting("could not abort the abandoned upload yet, will retry: ");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].message, "could not abort the abandoned upload yet, will retry: upload (abort): maintenance");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("file"), "a.csv");

  // An empty 2xx body is not a usable answer: remembered too.
  env.server.clear_script();
  // A 204 with an empty body; the call still returns success, because only a store error is the
  // caller's.
  ScriptedAnswer empty = ScriptedAnswer::json(204, "");
  env.server.script("POST", kMultipart, empty);
  ASSERT_TRUE(abort_abandoned_upload(env.api, *env.store, "mp-2", "u-2", "b.csv"));
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(AbortsTest, RememberingFailureIsTheCallersError) {
  failing_aborts();
  // The trigger makes every insert into pending_aborts fail with 'full', so remembering the failed
  // abort is the step that fails.
  env.sql("CREATE TRIGGER no_aborts BEFORE INSERT ON pending_aborts BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto r = abort_abandoned_upload(env.api, *env.store, "mp-1", "u-1", "a.csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), env.store_error("full"));
}

TEST_F(AbortsTest, RetrySucceedingOrGoneForgetsTheAbort) {
  ASSERT_TRUE(env.store->add_pending_abort("mp-gone", "u-1"));
  ASSERT_TRUE(env.store->add_pending_abort("mp-ok", "u-2"));
  // Two answers are scripted in turn, a 404 not-found and a 200; either one forgets its abort, so
  // both rows go.
  env.server.script("POST", kMultipart, ScriptedAnswer::error(404, "UPLOAD_NOT_FOUND", "no such upload"));
  env.server.script("POST", kMultipart, ScriptedAnswer::json(200, "{}"));
  ASSERT_TRUE(retry_pending_aborts(env.api, *env.store));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(abort_requests(), 2u);
  auto done = logs.starting("abandoned upload aborted");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].field("multipart"), "mp-gone");
  EXPECT_EQ(done[1].field("multipart"), "mp-ok");
}

TEST_F(AbortsTest, RetriesAreBoundedTo51) {
  ASSERT_TRUE(env.store->add_pending_abort("mp-1", "u-1"));
  failing_aborts();
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(retry_pending_aborts(env.api, *env.store));
    auto list = pending();
    ASSERT_EQ(list.size(), 1u) << round;
    EXPECT_EQ(list[0].attempts, round + 1);
  }
  // Round 51 finds attempts at 50, above the bound, so this failure gives up: 51 requests and 50
  // retry-failed lines in all.
  ASSERT_TRUE(retry_pending_aborts(env.api, *env.store));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(abort_requests(), 51u);
  EXPECT_EQ(logs.starting("abort retry failed: upload (abort): maintenance").size(), 50u);
  auto given_up = logs.starting("giving up aborting the abandoned upload (the server expires it): ");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].message,
            "giving up aborting the abandoned upload (the server expires it): upload (abort): maintenance");
  EXPECT_EQ(given_up[0].field("multipart"), "mp-1");
}

TEST_F(AbortsTest, AboveTheBoundOneMoreFailureGivesUp) {
  ASSERT_TRUE(env.store->add_pending_abort("mp-1", "u-1"));
  // A count already past the bound is given up on its very next failure, after a single request.
  env.sql("UPDATE pending_aborts SET attempts = 60");
  failing_aborts();
  ASSERT_TRUE(retry_pending_aborts(env.api, *env.store));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(abort_requests(), 1u);
}

TEST_F(AbortsTest, StoreErrorStopsTheRound) {
  for (const char* id : {"mp-a", "mp-b", "mp-c"}) ASSERT_TRUE(env.store->add_pending_abort(id, "u"));
  // Distinct added_at values make mp-a the oldest, so it is tried first.
  env.sql(
      "UPDATE pending_aborts SET added_at = CASE multipart_id WHEN 'mp-a' THEN '1' WHEN 'mp-b' THEN '2' "
      "ELSE '3' END");
  // Deleting mp-a fails, so its successful abort cannot be recorded, and the round stops before
  // mp-b and mp-c are sent.
  env.sql(
      "CREATE TRIGGER keep_a BEFORE DELETE ON pending_aborts WHEN OLD.multipart_id = 'mp-a' "
      "BEGIN SELECT RAISE(ABORT, 'locked row'); END");
  env.server.script("POST", kMultipart, [] {
    auto a = ScriptedAnswer::json(200, "{}");
    a.times = 0;
    return a;
  }());
  auto r = retry_pending_aborts(env.api, *env.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), env.store_error("locked row"));
  EXPECT_EQ(abort_requests(), 1u);
  EXPECT_EQ(pending().size(), 3u);

  // With the table gone, listing fails before any abort is tried.
  env.sql("DROP TABLE pending_aborts");
  auto listed = retry_pending_aborts(env.api, *env.store);
  ASSERT_FALSE(listed);
}

}  // namespace
}  // namespace vi
