// Lives whose token the server rejects, and the tokens that replace it.
#include <gtest/gtest.h>

#include "agent/life_test_fixture.h"

namespace vi::life_test {
namespace {

// --- a rejected token ------------------------------------------------------------

class RevokedLife : public AgentLife {
 protected:
  // A life whose token the server rejects at the settings fetch, with one
  // file queued by the scan meanwhile.
  void start_revoked() {
    config.watches = {watch_of(watch_dir)};
    ready();
    server.set_token("the-new-token");
    testing::write_bytes(watch_dir / "result.csv", "1,2,3\n");
    start();
    ASSERT_TRUE(running());
    ASSERT_TRUE(eventually([&] {
      auto stats = life()->store->queue_stats();
      return stats && stats->queued == 1;
    })) << "the scan queues files while the token is rejected";
  }
};

TEST_F(RevokedLife, RejectedAtStartUpTheTasksStillRun) {
  start_revoked();
  auto rejected = logs.starting("the instrument token was rejected (revoked?): ");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, log::Level::Error);
  EXPECT_EQ(rejected[0].message,
            "the instrument token was rejected (revoked?): config: the instrument token is not valid. Files are still "
            "queued; enrol again with a new code to send them.");
  EXPECT_EQ(logged("agent starting"), 1u);
  // Marked by the start-up, and again by every heartbeat since.
  const auto revoked = life()->status_copy().revoked;
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->ends_with(": the instrument token is not valid")) << *revoked;

  const std::size_t heartbeats = count(kHeartbeatRoute);
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= heartbeats + 3; })) << "the heartbeat goes on";
  EXPECT_EQ(uploads(), 0u) << "the upload worker ended";
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(life_count(), 1u) << "no restart without a new token";
  stop_ok();
  EXPECT_EQ(status_json()["status"]["revoked"], "heartbeat: the instrument token is not valid");
}

TEST_F(RevokedLife, NewTokenStartsANewLifeThatUploads) {
  start_revoked();
  ASSERT_TRUE(write_token(token_path(data), "the-new-token"));
  ASSERT_TRUE(running(2));
  ASSERT_EQ(logged("new instrument token; resuming uploads"), 1u);
  EXPECT_EQ(logs.starting("new instrument token")[0].level, log::Level::Info);
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; })) << "the queued file goes up";
  EXPECT_FALSE(life()->status_copy().revoked) << "a new life starts unmarked";
  EXPECT_EQ(logged("agent stopped"), 0u) << "not between the lives";
  stop_ok();
  EXPECT_EQ(logged("agent stopped"), 1u);
}

TEST_F(RevokedLife, TokenDeletedOrDamagedEndsTheAgentInTheNextLife) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "deleted");
    start_revoked();
    if (damaged) {
      put_file(token_path(data), "WQ", unique_mtime());
    } else {
      remove_file(token_path(data));
    }
    Result<void> ended = finish();
    ASSERT_FALSE(ended);
    if (damaged) {
      EXPECT_TRUE(ended.error().chain().ends_with("token file is damaged")) << ended.error().chain();
    } else {
      EXPECT_EQ(ended.error().chain(), kNotEnrolledMessage);
    }
    EXPECT_EQ(logged("new instrument token; resuming uploads"), 1u);
    logs.clear();
    lives.clear();
    server.set_token("test-token");
    remove_file(queue_path(data));
    remove_file(watch_dir / "result.csv");
  }
}

// The server revokes the token while the life runs: the heartbeat marks it,
// uploads stop, files are still queued, and the new token resumes them.
TEST_F(AgentLife, TokenRevokedMidLifeThenReplaced) {
  config.watches = {watch_of(watch_dir)};
  ready();
  start();
  ASSERT_TRUE(running());
  server.set_token("replacement");
  ASSERT_TRUE(eventually([&] { return life()->status_copy().revoked.has_value(); }));
  EXPECT_EQ(logs.starting("heartbeat: the instrument token was rejected")[0].level, log::Level::Error);
  testing::write_bytes(watch_dir / "late.csv", "queued while revoked");
  ASSERT_TRUE(eventually([&] {
    auto stats = life()->store->queue_stats();
    return stats && stats->queued == 1;
  }));
  EXPECT_EQ(uploads(), 0u);

  ASSERT_TRUE(write_token(token_path(data), "replacement"));
  ASSERT_TRUE(running(2));
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  EXPECT_EQ(server.stored("late.csv")->bytes, "queued while revoked");
  stop_ok();
}

// A server that holds every heartbeat: the stop waits for the exchange in
// flight and the last one, each ended by its time-out, and no longer.
TEST_F(AgentLife, StopWaitsNoLongerThanTheServerCallsTake) {
  options.api.standard = 300ms;
  ready();
  ScriptedAnswer hung = ScriptedAnswer::json(200, "{}");
  hung.delay = std::chrono::minutes(10);
  hung.times = 0;
  server.script("POST", kHeartbeatRoute, hung);
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= 1; }));
  stop_ok();
  const Json status = status_json();
  EXPECT_EQ(status["heartbeatOk"], false);
  EXPECT_TRUE(status["heartbeatError"].get<std::string>().starts_with("heartbeat: timed out")) << status.dump();
}

TEST_F(AgentLife, TokenChangesAreNotLookedAtWhileItIsAccepted) {
  ready();
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(write_token(token_path(data), "another-token"));
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(life_count(), 1u);
  EXPECT_EQ(logged("new instrument token"), 0u);
  stop_ok();
}

TEST_F(RevokedLife, PendingEnrolmentIsTriedAtEveryTickUntilItWorks) {
  start_revoked();
  logs.clear();
  // Damaged, then failing on the server's side: tried again and again, silently.
  testing::write_bytes(pending_enrolment_path(data), "{\"code\":");
  ASSERT_TRUE(wait_ticks(3));
  server.add_enrolment_code("NEW-CODE", "the-new-token", {{"id", 7}, {"name", "HPLC"}});
  ScriptedAnswer busy = ScriptedAnswer::error(503, "UNAVAILABLE", "busy");
  busy.times = 0;
  server.script("POST", kEnrolRoute, busy);
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "NEW-CODE"));
  ASSERT_TRUE(eventually([&] { return count(kEnrolRoute) >= 3; }));
  EXPECT_EQ(life_count(), 1u);
  EXPECT_TRUE(fs::exists(pending_enrolment_path(data))) << "kept for the next try";
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("enrol"), std::string::npos) << event.message;
    if (event.level >= log::Level::Warn) {
      EXPECT_TRUE(event.message.starts_with("heartbeat: the instrument token was rejected")) << event.message;
    }
  }

  // Once the server takes it: a new life with the new token.
  server.clear_script();
  ASSERT_TRUE(running(2));
  EXPECT_EQ(logged("new instrument token; resuming uploads"), 1u);
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data)));
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  stop_ok();
}

}  // namespace
}  // namespace vi::life_test
