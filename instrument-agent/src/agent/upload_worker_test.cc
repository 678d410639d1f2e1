/*
 * Tests the upload worker, its back-off and hold waits and how each upload outcome is written to
 * the queue row and the live status. The fixture builds an AgentShared over an UploadEnv's store,
 * watch folder and scripted server, runs upload_worker on an async thread with a receiver of the
 * current stop flag, and stops it by sending true and waiting on the future. Tests that start
 * several workers reset shared and the flag between runs. Every default wait is an hour, so a
 * passing test's progress comes from outcomes, wake-ups and stops, never from a timer running out.
 * Store failures come from SQL triggers that abort chosen updates.
 */
#include "agent/upload_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/scan_pass.h"
#include "base/text.h"
#include "platform/file.h"
#include "settings/data_dir.h"
#include "testing/eventually.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "upload/hash.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::ScriptedAnswer;
using testing::UploadEnv;

// The endpoint paths the scripted server answers: one for single-request uploads and one for every
// step of an upload in parts.
const std::string kSingle = "/api/instrument/upload";
const std::string kMultipart = "/api/instrument/upload/multipart";

// Every wait of the worker is an hour unless a test shortens it, so a test
// that finishes has not waited for any of them.
AgentTimings hour_timings() {
  AgentTimings t;
  // With base and max both an hour, backoff_delay gives an hour for any number of attempts, since
  // each doubling is lowered to the max.
  t.retry_base = t.retry_max = 1h;
  t.hold_quota = t.hold_paused = t.hold_target_gone = t.hold_disabled = t.hold_account_deletion =
      t.hold_owner_not_allowed = 1h;
  return t;
}

using testing::eventually;

class WorkerTest : public ::testing::Test {
 protected:
  // A 1000-byte max_single_put keeps the small test files to one PUT, while the 2500-byte file of
  // the multipart test goes up in parts.
  void make_shared_state(AgentTimings timings = hour_timings()) {
    AgentConfig config;
    config.max_single_put = 1000;
    shared = std::make_shared<AgentShared>(env.store, env.root, config, timings, env.api);
  }

  // The shared state is made only when the test has not made its own. Both worker waits default to
  // an hour, so an idle or queue-error wait never ends by itself.
  void start(UploadWorkerWaits waits = {1h, 1h}) {
    if (!shared) make_shared_state();
    FlagReceiver rx = stop_tx.subscribe();
    // Assigning replaces any earlier future from std::async, whose destructor blocks until that
    // worker ends, so callers stop the earlier worker first.
    worker =
        std::async(std::launch::async, [this, rx, waits]() mutable { upload_worker(shared, std::move(rx), waits); });
  }

  // The 20 s default only limits how long a hung worker is waited for; a worker that stops returns
  // far sooner.
  bool ended(std::chrono::milliseconds bound = 20s) { return worker.wait_for(bound) == std::future_status::ready; }

  void stop_and_join() {
    stop_tx.send(true);
    ASSERT_TRUE(ended()) << "the worker did not end after the stop";
  }

  // Stops and joins a worker still running after a failed assertion, so its thread no longer uses
  // the fixture's members once they are destroyed.
  void TearDown() override {
    if (worker.valid()) {
      stop_tx.send(true);
      worker.wait();
    }
  }

  AgentStatus status() { return shared->status_copy(); }
  ItemState state_of(std::int64_t id) { return env.row(id).state; }

  testing::LogCapture logs;
  UploadEnv env;
  std::shared_ptr<AgentShared> shared;
  std::pair<FlagSender, FlagReceiver> flag = make_flag();
  // stop_tx refers to flag.first, so replacing flag with make_flag() gives the next start a new
  // sender.
  FlagSender& stop_tx = flag.first;
  std::future<void> worker;
};

TEST(Backoff, DelaysFromTheRowsAttempts) {
  const AgentTimings t;
  struct Case {
    std::int64_t attempts;
    nanoseconds delay;
  };
  // Default timings are a 5 s base and a 900 s cap: 3 attempts give 5 × 2^3 = 40 s, 7 give 640 s,
  // 8 would give 1280 s and are capped at 900 s, and -1 is clamped to 0 and gives 5 s.
  const Case cases[] = {{0, 5s}, {1, 10s}, {3, 40s}, {7, 640s}, {8, 900s}, {16, 900s}, {1000, 900s}, {-1, 5s}};
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay(outcome::RetryLater{"x", std::nullopt}, c.attempts, t), c.delay) << c.attempts;
  }
  // A delay given by the server is used as it is, even above the 900 s cap or at zero.
  EXPECT_EQ(retry_delay(outcome::RetryLater{"x", 3600s}, 0, t), 3600s);
  EXPECT_EQ(retry_delay(outcome::RetryLater{"x", 0s}, 8, t), 0s);
  // max/3 doubles once to two thirds of max, which is past half the range, so the next step gives
  // max instead of overflowing.
  EXPECT_EQ(backoff_delay(16, nanoseconds::max() / 3, nanoseconds::max()), nanoseconds::max());
  // The 40 attempts are clamped to 16: 1 s × 2^16 = 65536 s, below the max.
  EXPECT_EQ(backoff_delay(40, 1s, nanoseconds::max()), 65536s);
}

TEST(Backoff, HoldWaitsFollowTheReason) {
  AgentTimings t;
  // By default a hold waits 900 s for most reasons, 300 s when paused by the owner and 3600 s when
  // disabled, and each reason's wait is its own field.
  EXPECT_EQ(t.hold_wait(HoldReason::Quota), 900s);
  EXPECT_EQ(t.hold_wait(HoldReason::PausedByOwner), 300s);
  EXPECT_EQ(t.hold_wait(HoldReason::TargetGone), 900s);
  EXPECT_EQ(t.hold_wait(HoldReason::Disabled), 3600s);
  EXPECT_EQ(t.hold_wait(HoldReason::AccountDeletion), 900s);
  EXPECT_EQ(t.hold_wait(HoldReason::OwnerNotAllowed), 900s);
  t.hold_account_deletion = 7s;
  EXPECT_EQ(t.hold_wait(HoldReason::AccountDeletion), 7s);
}

TEST(OutcomeFromError, EachKindHasItsOutcome) {
  auto o = outcome_from_error(ApiError::unauthorized("upload: no"));
  EXPECT_EQ(std::get<outcome::TokenRejected>(o).msg, "upload: no");
  EXPECT_EQ(std::get<outcome::Rejected>(outcome_from_error(ApiError::refused("r"))).msg, "r");
  EXPECT_EQ(std::get<outcome::Rejected>(outcome_from_error(ApiError::bad_code("b"))).msg, "b");
  EXPECT_EQ(std::get<outcome::Changed>(outcome_from_error(ApiError::hash_mismatch("h"))).msg, "h");
  auto hold = std::get<outcome::OnHold>(outcome_from_error(ApiError::hold(HoldReason::Quota, "q")));
  EXPECT_EQ(hold.reason, HoldReason::Quota);
  EXPECT_EQ(hold.msg, "q");
  // A gone upload becomes a RetryLater with no server delay, so the back-off decides its wait.
  auto gone = std::get<outcome::RetryLater>(outcome_from_error(ApiError::upload_gone("g")));
  EXPECT_EQ(gone.msg, "g");
  EXPECT_FALSE(gone.after);
  // A transient error's server delay, when there is one, is carried in the RetryLater's after.
  auto later = std::get<outcome::RetryLater>(outcome_from_error(ApiError::transient("t", 120s)));
  EXPECT_EQ(later.after, 120s);
  EXPECT_FALSE(std::get<outcome::RetryLater>(outcome_from_error(ApiError::transient("t"))).after);
}

TEST_F(WorkerTest, ProgressReachesOnlyAnUploadUnderWay) {
  make_shared_state();
  // With no upload entry in the status, the progress is dropped rather than making one.
  report_progress(*shared, 5, 10);
  EXPECT_FALSE(status().uploading);
  shared->with_status([](AgentStatus& s) { s.uploading = UploadProgress{"a.csv", 0, 10}; });
  report_progress(*shared, 5, 10);
  ASSERT_TRUE(status().uploading);
  EXPECT_EQ(status().uploading->sent, 5u);
  // report_progress writes only the sent and size numbers; the path set beforehand is kept.
  EXPECT_EQ(status().uploading->path, "a.csv");
}

TEST_F(WorkerTest, StoredFileEndsDoneAndClearsTheStatus) {
  QueueItem item = env.queue_file("sample 1.csv", "1,2,3\n");
  make_shared_state();
  // Status left over from earlier outcomes; storing the file must clear both fields.
  shared->with_status([](AgentStatus& s) {
    s.paused_reason = "quota";
    s.last_error = "earlier";
  });
  start();
  ASSERT_TRUE(eventually([&] { return state_of(item.id) == ItemState::Done; }));
  QueueItem row = env.row(item.id);
  // With no scripted answer, the stored row's version is "v-" plus the row's upload id, and no
  // server upload id is left behind.
  EXPECT_EQ(row.version_id, "v-" + item.upload_id);
  EXPECT_FALSE(row.server_upload_id);
  // The status is cleared after the row is marked done, so it is polled separately.
  EXPECT_TRUE(eventually([&] { return !status().last_error; }));
  AgentStatus s = status();
  EXPECT_FALSE(s.paused_reason);
  EXPECT_FALSE(s.uploading);
  auto meta = env.store->get_meta("last_upload_at");
  ASSERT_TRUE(meta && *meta);
  // Marking the row done also sets last_upload_at to the same time as the row's done_at.
  EXPECT_EQ(**meta, row.done_at.value_or(""));
  ASSERT_TRUE(eventually([&] { return logs.starting("uploaded").size() == 1; }));
  auto uploaded = logs.starting("uploaded");
  // The fields of the "uploaded" line, in the order on(Stored) passes them.
  const std::vector<std::string> names = {"file", "stored_as", "sha256", "version", "replayed", "unchanged", "locked"};
  std::vector<std::string> got;
  for (auto& f : uploaded[0].fields) got.push_back(f.name);
  EXPECT_EQ(got, names);
  EXPECT_EQ(uploaded[0].field("file"), "sample 1.csv");
  EXPECT_EQ(uploaded[0].field("stored_as"), "sample 1.csv");
  EXPECT_EQ(uploaded[0].field("version"), "v-" + item.upload_id);
  EXPECT_EQ(uploaded[0].field("replayed"), "false");
  stop_and_join();
}

TEST_F(WorkerTest, RawUploadIdIsKeptWithoutQuotes) {
  QueueItem item = env.queue_file("raw.csv", "raw");
  // Two answers for the two PUTs: the first has a string raw id, a version and a replay flag; the
  // second has a numeric raw id, no version and a lock error.
  env.server.script("PUT", kSingle,
                    ScriptedAnswer::json(200, R"({"upload":{"rawUploadId":"abc","versionId":"v9"},"replayed":true})"));
  QueueItem other = env.queue_file("raw2.csv", "raw2");
  env.server.script("PUT", kSingle,
                    ScriptedAnswer::json(200, R"({"upload":{"rawUploadId":42,"lockError":"no lock"}})"));
  start();
  ASSERT_TRUE(eventually([&] { return state_of(other.id) == ItemState::Done; }));
  EXPECT_EQ(env.row(item.id).version_id, "v9");
  // An answer without versionId leaves the row's version empty, and the log shows "-" for it.
  EXPECT_FALSE(env.row(other.id).version_id);
  // The store never reads raw_upload_id back; look at the column itself.
  EXPECT_EQ(env.sql_text("SELECT raw_upload_id FROM items WHERE id = " + std::to_string(item.id)), "abc");
  // The numeric raw id is stored as its digits, with no JSON quotes.
  EXPECT_EQ(env.sql_text("SELECT raw_upload_id FROM items WHERE id = " + std::to_string(other.id)), "42");
  // The lock warning comes after the second "uploaded" line, so once it is seen both uploads have
  // been logged.
  ASSERT_TRUE(eventually([&] { return logs.starting("stored, but").size() == 1; }));
  auto uploaded = logs.starting("uploaded");
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0].field("replayed"), "true");
  EXPECT_EQ(uploaded[1].field("version"), "-");
  EXPECT_EQ(uploaded[1].field("stored_as"), "raw2.csv");
  auto lock = logs.starting("stored, but the lock was not applied: no lock");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].field("file"), "raw2.csv");
  stop_and_join();
}

// One outcome per case. arrange sets up the file or server to bring it about; the other fields are
// the row's expected state, attempts and error, the status's error and hold reason, and the start
// of the log line.
struct OutcomeCase {
  const char* name;
  std::function<void(UploadEnv&, const QueueItem&)> arrange;
  ItemState state;
  std::int64_t attempts;
  std::optional<std::string> row_error;
  std::optional<std::string> status_error;
  std::optional<std::string> paused;
  std::string logged;
};

TEST_F(WorkerTest, EachOutcomeSetsTheRowAndTheStatus) {
  // Only transient and hold count an attempt, through count_before_wait. Changed and vanished set
  // the row's error but leave the status's last_error empty. With hour timings both waits log
  // 3600s.
  const OutcomeCase cases[] = {
      {"changed", [](UploadEnv& e, const QueueItem& i) { e.set_mtime(e.watch / i.rel, i.mtime_ns + 2'000'000'000); },
       ItemState::Superseded, 0, "the file changed after it was queued", std::nullopt, std::nullopt,
       "changed after it was queued; it will be queued again once it settles (the file changed after it was queued)"},
      {"vanished", [](UploadEnv& e, const QueueItem& i) { fs::remove(e.watch / i.rel); }, ItemState::Skipped, 0,
       "the file was removed before it could be uploaded", std::nullopt, std::nullopt,
       "skipped: the file was removed before it could be uploaded"},
      {"refused",
       [](UploadEnv& e, const QueueItem&) {
         e.server.script("PUT", kSingle, ScriptedAnswer::error(400, "BAD", "nope"));
       },
       ItemState::Failed, 0, "upload: nope", "upload: nope", std::nullopt,
       "upload refused, not retrying: upload: nope"},
      {"transient",
       [](UploadEnv& e, const QueueItem&) { e.server.script("PUT", kSingle, ScriptedAnswer::error(503, "X", "busy")); },
       ItemState::Queued, 1, "upload: busy", "upload: busy", std::nullopt,
       "upload failed, retrying in 3600s: upload: busy"},
      {"hold", [](UploadEnv& e, const QueueItem&) { e.server.set_hold(423, "PAUSED"); }, ItemState::Queued, 1,
       "upload: uploads are held", "upload: uploads are held", "paused",
       "uploads held, next try in 3600s: upload: uploads are held"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv& e = env;
    QueueItem item = e.queue_file(std::string(c.name) + ".csv", c.name);
    c.arrange(e, item);
    // A new shared state and stop flag for each case, as the previous case's worker was stopped
    // and joined at the end of its loop body.
    shared.reset();
    flag = make_flag();
    start();
    // The row either leaves Queued or has its attempt counted, which covers both the final
    // outcomes and the ones that wait.
    ASSERT_TRUE(eventually([&] {
      QueueItem r = e.row(item.id);
      return r.state != ItemState::Queued || r.attempts > 0;
    }));
    // The status is written after the row.
    ASSERT_TRUE(eventually([&] { return status().last_error == c.status_error; }));
    QueueItem row = e.row(item.id);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.attempts, c.attempts);
    EXPECT_EQ(row.last_error, c.row_error);
    AgentStatus s = status();
    EXPECT_EQ(s.paused_reason, c.paused);
    EXPECT_FALSE(s.uploading);
    EXPECT_FALSE(s.revoked);
    auto logged = logs.starting(c.logged);
    ASSERT_EQ(logged.size(), 1u);
    if (c.paused) {
      EXPECT_EQ(logged[0].field("reason"), *c.paused);
      // A hold's log line names the hold reason and carries no file field.
      EXPECT_EQ(logged[0].field("file"), "");
    } else {
      EXPECT_EQ(logged[0].field("file"), item.rel);
    }
    stop_and_join();
    e.server.set_hold(0, "");
    e.server.clear_script();
    // A row left queued is the oldest and would be taken by the next case's worker before that
    // case's own file, so it is moved out of the queue.
    if (row.state == ItemState::Queued) {
      ASSERT_TRUE(e.store->set_item_state(item.id, ItemState::Skipped, "done with"));
    }
  }
}

TEST_F(WorkerTest, RejectedTokenEndsTheWorkerAndKeepsTheRowQueued) {
  QueueItem item = env.queue_file("token.csv", "t");
  // The server expects a different token, so the upload is unauthorized and ends as TokenRejected.
  env.server.set_token("a-newer-token");
  start();
  ASSERT_TRUE(ended());
  QueueItem row = env.row(item.id);
  // The row stays queued: on(TokenRejected) only counts the attempt, sets revoked and ends the
  // worker without any stop being sent.
  EXPECT_EQ(row.state, ItemState::Queued);
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(status().revoked, "upload: the instrument token is not valid");
  EXPECT_EQ(
      logs.starting("the instrument token was rejected; uploads stopped. Re-enrol this instrument from Settings > "
                    "Instruments. (upload: the instrument token is not valid)")
          .size(),
      1u);
}

TEST_F(WorkerTest, RevokedTokenEndsTheWorkerBeforeAnyRequest) {
  env.queue_file("waiting.csv", "w");
  make_shared_state();
  // run checks revoked at the top of every cycle, before retrying aborts or taking a row, so the
  // worker ends without one request.
  shared->with_status([](AgentStatus& s) { s.revoked = "config: rejected"; });
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(env.server.request_count(), 0u);
}

TEST_F(WorkerTest, HoldWaitsItsReasonsTimeThenTheNextStoredFileClearsIt) {
  AgentTimings t = hour_timings();
  // Only the owner-paused hold is short, so once the hold is lifted the next try comes within
  // about 20 ms.
  t.hold_paused = 20ms;
  make_shared_state(t);
  QueueItem item = env.queue_file("held.csv", "h");
  env.server.set_hold(423, "PAUSED");
  start();
  ASSERT_TRUE(eventually([&] { return status().paused_reason == "paused"; }));
  env.server.set_hold(0, "");
  ASSERT_TRUE(eventually([&] { return state_of(item.id) == ItemState::Done; }));
  // At least one held attempt was counted; tries made before the hold was lifted add more.
  EXPECT_GE(env.row(item.id).attempts, 1);
  // on(Stored) clears both the hold reason and the last error.
  ASSERT_TRUE(eventually([&] { return !status().paused_reason && !status().last_error; }));
  stop_and_join();
}

TEST_F(WorkerTest, RetryAfterZeroRetriesAtOnceAndTheOldestRowGoesFirst) {
  QueueItem first = env.queue_file("first.csv", "1");
  QueueItem second = env.queue_file("second.csv", "2");
  // Three 503 answers with a retry-after of 0: retry_delay takes the server's delay as it is, so
  // each retry is immediate, and the oldest row is taken again before the second.
  ScriptedAnswer busy = ScriptedAnswer::error(503, "BUSY", "busy", "0");
  busy.times = 3;
  env.server.script("PUT", kSingle, busy);
  start();
  ASSERT_TRUE(eventually([&] { return state_of(second.id) == ItemState::Done; }));
  std::vector<std::string> order;
  for (auto& r : env.server.requests()) order.push_back(r.param("path"));
  // Four tries of first.csv, three refused and one stored, before second.csv goes out.
  EXPECT_EQ(order, (std::vector<std::string>{"first.csv", "first.csv", "first.csv", "first.csv", "second.csv"}));
  // Three counted attempts; the successful try counts none.
  EXPECT_EQ(env.row(first.id).attempts, 3);
  stop_and_join();
}

// The product's own waits: the worker is seen entering each wait by its log
// event, then stopped in the middle of it.
TEST_F(WorkerTest, StopDuringABackOffOrHoldEndsTheWorkerAtOnce) {
  struct Case {
    const char* name;
    std::int64_t attempts;
    std::optional<std::string> retry_after;
    bool hold;
    std::string logged;
  };
  // With default timings the stored attempts choose the back-off: 0 gives 5 s, 3 give 40 s, 8 are
  // capped at 900 s and -1 is clamped to 5 s. A retry-after of 3600 s is kept above the cap, and a
  // quota hold waits 900 s whatever the count.
  const Case cases[] = {
      {"first failure", 0, std::nullopt, false, "upload failed, retrying in 5s: upload: busy"},
      {"fourth failure", 3, std::nullopt, false, "upload failed, retrying in 40s: upload: busy"},
      {"ninth failure", 8, std::nullopt, false, "upload failed, retrying in 900s: upload: busy"},
      {"negative count", -1, std::nullopt, false, "upload failed, retrying in 5s: upload: busy"},
      {"retry-after above the cap", 8, "3600", false, "upload failed, retrying in 3600s: upload: busy"},
      {"quota hold", 8, std::nullopt, true, "uploads held, next try in 900s: upload: uploads are held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueItem item = env.queue_file(std::string(c.name) + ".csv", "x");
    // The row's stored count is set directly so that the back-off starts from it.
    env.sql("UPDATE items SET attempts = " + std::to_string(c.attempts) + " WHERE id = " + std::to_string(item.id));
    if (c.hold) {
      env.server.set_hold(402, "QUOTA_EXCEEDED");
    } else {
      env.server.script("PUT", kSingle, ScriptedAnswer::error(503, "X", "busy", c.retry_after));
    }
    shared.reset();
    flag = make_flag();
    // Default timings here, so each wait runs from seconds to an hour, and only the stop can end
    // it within the test.
    make_shared_state(AgentTimings{});
    start();
    // Holds name no file; every case's first wait is its only one.
    ASSERT_TRUE(eventually([&] { return env.row(item.id).attempts == c.attempts + 1; }));
    ASSERT_TRUE(eventually([&] { return logs.starting(c.logged).size() == 1; }));
    logs.clear();
    stop_and_join();
    // The row leaves the queue so that the next case's worker does not take it first.
    ASSERT_TRUE(env.store->set_item_state(item.id, ItemState::Skipped, std::nullopt));
    env.server.set_hold(0, "");
  }
}

TEST_F(WorkerTest, StopDuringAMultipartUploadLetsItFinish) {
  const std::string bytes = testing::pattern_bytes(2500);
  QueueItem item = env.queue_file("parts.raw", bytes);
  // 2500 bytes in parts of 1000 make three parts: the create request, three part PUTs and the
  // completion make five requests.
  env.server.script("POST", kMultipart, ScriptedAnswer::json(200, R"({"multipartId":"m1","partSize":1000})"));
  ScriptedAnswer slow_first = ScriptedAnswer::json(200, R"({"etag":"e1"})");
  // Part 1's answer is held back 300 ms so that the stop arrives while the upload is under way.
  slow_first.delay = 300ms;
  env.server.script("PUT", kMultipart, slow_first);
  ScriptedAnswer rest = ScriptedAnswer::json(200, R"({"etag":"e"})");
  rest.times = 2;
  env.server.script("PUT", kMultipart, rest);
  env.server.script("POST", kMultipart, ScriptedAnswer::json(200, R"({"upload":{"versionId":"v-m"}})"));
  start();
  // Create and part 1 have arrived; part 1's answer is still on its way.
  ASSERT_TRUE(env.server.wait_for_requests(2));
  // Added after this cycle has already retried aborts; the worker returns on the stop at the top
  // of its next cycle, so this abort is never tried.
  ASSERT_TRUE(env.store->add_pending_abort("mp-old", "u-old"));
  stop_tx.send(true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(state_of(item.id), ItemState::Done);
  EXPECT_EQ(env.row(item.id).version_id, "v-m");
  // The rest of the parts and the completion went out; no abort was retried.
  auto all = env.server.requests();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2].param("partNumber"), "2");
  EXPECT_EQ(all[3].param("partNumber"), "3");
  EXPECT_NE(all[4].body.find(R"("action":"complete")"), std::string::npos);
}

// A multipart upload interrupted after its third part, then, before the
// agent's next life, the file's folder renamed away and another file of the
// same size and modification time (to the nanosecond) put in its place: no
// byte of that file may join the parts that the server holds of the queued
// one. The row is superseded (the scan queues the new file once it settles)
// and the server's upload is aborted.
TEST_F(WorkerTest, AResumedUploadSendsNoPartOfAnotherFileInTheQueuedOnesPlace) {
  env.server.set_multipart_limits(1000, 0);
  const std::string queued = testing::pattern_bytes(10'000, 7);  // 10 parts
  // A time in whole seconds, which every system here can give a file.
  constexpr std::int64_t kMtime = 1'700'000'000'000'000'000;
  env.set_mtime(env.write_file("run 7/data.raw", queued), kMtime);
  QueueItem item = env.queue_unhashed("run 7/data.raw", sha256_hex(queued));
  ASSERT_EQ(item.mtime_ns, kMtime);
  std::size_t reports = 0;
  // upload_item is called directly, without the worker, so the connection can be cut at a chosen
  // part.
  const UploadOutcome first =
      upload_item(env.api, *env.store, item, EffectiveLimits{std::nullopt, 1000}, [&](std::uint64_t, std::uint64_t) {
        if (++reports == 4) {  // parts 1-3 confirmed: the connection drops at part 4
          ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"etag":"never-seen"})");
          cut.cut_after = 3;
          env.server.script("PUT", kMultipart, cut);
        }
      });
  // The dropped connection comes back as RetryLater, and the row keeps the server's upload id and
  // the three confirmed parts for a resume.
  ASSERT_TRUE(std::holds_alternative<outcome::RetryLater>(first)) << testing::describe(first);
  const QueueItem interrupted = env.row(item.id);
  ASSERT_TRUE(interrupted.server_upload_id);
  ASSERT_EQ(interrupted.parts.size(), 3u);
  const std::string old_upload = *interrupted.server_upload_id;

  // The queued file's folder is moved aside and a different file is written at the same path with
  // the same size and modification time, so those two alone cannot tell the files apart.
  fs::rename(env.watch / "run 7", env.watch / "run 7 (earlier)");
  const std::string other = testing::pattern_bytes(10'000, 8);
  const fs::path replacement = env.write_file("run 7/data.raw", other);
  env.set_mtime(replacement, kMtime);
  auto info = platform::file_info(replacement);
  ASSERT_TRUE(info && *info);
  ASSERT_EQ((*info)->mtime_ns, item.mtime_ns);
  ASSERT_EQ((*info)->size, item.size);

  env.server.clear_requests();
  // The worker resumes the stored upload and must find that the bytes no longer match the queued
  // hash before it sends any part.
  start();
  ASSERT_TRUE(eventually([&] { return state_of(item.id) != ItemState::Queued; }));
  const QueueItem row = env.row(item.id);
  EXPECT_EQ(row.state, ItemState::Superseded);
  EXPECT_EQ(row.last_error, "the file's contents changed after it was hashed");
  // Superseding the row also clears the stored upload id and part size.
  EXPECT_FALSE(row.server_upload_id);
  EXPECT_FALSE(row.part_size);
  stop_and_join();

  for (const auto& r : env.server.requests()) {
    EXPECT_FALSE(r.method == "PUT" && r.path == kMultipart) << "part " << r.param("partNumber") << " was sent";
  }
  // Exactly the interrupted upload was aborted, and no upload is left open on the server.
  EXPECT_EQ(env.server.aborted_multiparts(), (std::vector<std::string>{old_upload}));
  EXPECT_TRUE(env.server.open_multiparts().empty());
  EXPECT_FALSE(env.server.stored("run 7/data.raw"));
  EXPECT_TRUE(env.server.protocol_errors().empty());
}

// The way of a file replaced while it waited in the queue by another of the
// same size and modification time: the worker starts a new upload in parts,
// finds that the open file is not the one hashed, sends none of its bytes,
// aborts that upload and supersedes the row; the scan's next passes settle
// the new file and queue it under its own digest, and the worker sends it.
TEST_F(WorkerTest, AFileReplacedWhileQueuedGoesUpOnlyUnderItsOwnDigest) {
  env.server.set_multipart_limits(1000, 0);
  constexpr std::int64_t kMtime = 1'700'000'000'000'000'000;
  AgentConfig config;
  WatchConfig watch;
  watch.folder = env.watch;
  config.watches.push_back(watch);
  const fs::path agent_data = env.root / "agent-data";
  fs::create_directories(agent_data);
  ScanState scan;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // Runs one scan pass at the test's controlled clock and returns how many files that pass queued.
  const auto queued_by_pass = [&] {
    auto report = scan_pass(scan, config, *env.store, agent_data, [&] { return now; });
    EXPECT_TRUE(report) << report.error().message();
    return report ? report->queued : 0;
  };

  const std::string queued = testing::pattern_bytes(10'000, 7);  // 10 parts
  env.set_mtime(env.write_file("data2.raw", queued), kMtime);
  // The first pass only sees the file; the pass an hour later queues it.
  ASSERT_EQ(queued_by_pass(), 0u);
  now += 1h;
  ASSERT_EQ(queued_by_pass(), 1u);
  const QueueItem first = env.store->next_queued_item().value().value();

  const std::string other = testing::pattern_bytes(10'000, 8);
  testing::write_bytes(env.root / "other.raw", other);
  env.set_mtime(env.root / "other.raw", kMtime);
  // The replacement is written outside the watch folder and renamed in, so the watched path
  // switches to it in one step, with the same size and modification time.
  fs::rename(env.root / "other.raw", env.watch / "data2.raw");

  start();
  ASSERT_TRUE(eventually([&] { return state_of(first.id) != ItemState::Queued; }));
  const QueueItem superseded = env.row(first.id);
  EXPECT_EQ(superseded.state, ItemState::Superseded);
  EXPECT_EQ(superseded.last_error, outcome::kContentsChangedAfterHashed);
  for (const auto& r : env.server.requests()) {
    // No PUT at all: the new upload in parts is aborted before any of its parts.
    EXPECT_FALSE(r.method == "PUT") << r.path << " part " << r.param("partNumber") << " was sent";
  }
  EXPECT_EQ(env.server.aborted_multiparts().size(), 1u);
  EXPECT_TRUE(env.server.open_multiparts().empty());

  now += 1s;
  // A second later the scan treats the replacement as a new file and does not queue it; another
  // hour later it is queued under its own digest.
  EXPECT_EQ(queued_by_pass(), 0u) << "the new file is a first sighting";
  now += 1h;
  ASSERT_EQ(queued_by_pass(), 1u);
  const QueueItem second = env.store->next_queued_item().value().value();
  EXPECT_EQ(second.sha256, sha256_hex(other));
  // The worker is in its hour-long idle wait after the empty queue; the raise ends that wait so
  // that the new row is taken.
  shared->upload_wake.raise();
  ASSERT_TRUE(eventually([&] { return state_of(second.id) == ItemState::Done; }));
  stop_and_join();
  const auto stored = env.server.stored("data2.raw");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, other);
}

TEST_F(WorkerTest, WakeUpStartsTheNextCycleAndIdleCyclesRetryAborts) {
  ScriptedAnswer down = ScriptedAnswer::error(503, "DOWN", "down");
  down.times = 0;
  env.server.script("POST", kMultipart, down);
  ASSERT_TRUE(env.store->add_pending_abort("mp-1", "u-1"));
  // Abort requests keep failing with 503, and every 5 ms idle wait that times out starts a cycle
  // that retries the pending abort, so its count climbs.
  start({5ms, 1h});
  ASSERT_TRUE(eventually([&] {
    auto list = env.store->list_pending_aborts();
    return list && !list->empty() && (*list)[0].attempts >= 3;
  }));
  stop_and_join();

  // With a long idle wait only a wake-up brings the next row.
  env.server.clear_script();
  env.sql("DELETE FROM pending_aborts");
  flag = make_flag();
  shared.reset();
  // Whether the worker reaches the empty queue before or after the file is queued, the raise ends
  // any idle wait, so the row goes out without waiting an hour.
  start({1h, 1h});
  QueueItem item = env.queue_file("woken.csv", "w");
  shared->upload_wake.raise();
  ASSERT_TRUE(eventually([&] { return state_of(item.id) == ItemState::Done; }));
  stop_and_join();
}

TEST_F(WorkerTest, LongMessagesAreCutOnlyInTheStatus) {
  QueueItem item = env.queue_file("long.csv", "l");
  // 592 x's after the "upload: " prefix make 600 characters.
  const std::string detail(592, 'x');
  env.server.script("PUT", kSingle, ScriptedAnswer::error(503, "X", detail));
  start();
  ASSERT_TRUE(eventually([&] { return env.row(item.id).attempts == 1; }));
  ASSERT_TRUE(eventually([&] { return status().last_error.has_value(); }));
  const std::string whole = "upload: " + detail;
  ASSERT_EQ(whole.size(), 600u);
  EXPECT_EQ(env.row(item.id).last_error, whole);
  // The status keeps the first 499 characters and an ellipsis; the row keeps all 600.
  EXPECT_EQ(status().last_error, whole.substr(0, 499) + "\u2026");
  stop_and_join();
}

// The refusal cannot be recorded, so the file stays queued and is sent
// again: what the user must see is the store's error, until a recording
// succeeds again.
TEST_F(WorkerTest, RefusalThatCannotBeRecordedShowsTheStoreErrorUntilOneIsRecorded) {
  QueueItem item = env.queue_file("refused.csv", "r");
  // The trigger refuses only a move to failed, so recording the refusal fails and the row stays
  // queued.
  env.sql(
      "CREATE TRIGGER no_failed BEFORE UPDATE OF state ON items WHEN NEW.state = 'failed' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ScriptedAnswer refused = ScriptedAnswer::error(400, "BAD", "nope");
  refused.times = 0;
  env.server.script("PUT", kSingle, refused);
  make_shared_state();
  shared->with_status([](AgentStatus& s) { s.last_error = "earlier"; });
  // A 5 ms queue-error wait: after each outcome that cannot be recorded, run sleeps that long and
  // then takes the row again.
  start({1h, 5ms});
  ASSERT_TRUE(env.server.wait_for_requests(3));
  // record shows the store's error in place of the earlier status error.
  EXPECT_EQ(status().last_error, env.store_error("disk full"));
  EXPECT_EQ(state_of(item.id), ItemState::Queued);
  auto logged = logs.starting("queue: ");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].message, "queue: " + env.store_error("disk full"));

  // With the trigger gone the next refusal is recorded: the row fails, and the status shows the
  // upload's message instead of the store's error.
  env.sql("DROP TRIGGER no_failed");
  ASSERT_TRUE(eventually([&] { return state_of(item.id) == ItemState::Failed; }));
  EXPECT_TRUE(eventually([&] { return status().last_error == "upload: nope"; }));
  stop_and_join();
}

// An outcome that cannot be recorded leaves the row queued; the worker waits
// as after any queue error before it takes the row again, instead of sending
// the file over and over while the disk is full.
TEST_F(WorkerTest, AnOutcomeThatCannotBeRecordedWaitsBeforeTheRowIsSentAgain) {
  QueueItem item = env.queue_file("stored.csv", "s");
  // The trigger refuses only a move to done, so the stored upload cannot be recorded.
  env.sql(
      "CREATE TRIGGER no_done BEFORE UPDATE OF state ON items WHEN NEW.state = 'done' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  start({1h, 1h});
  ASSERT_TRUE(eventually([&] { return status().last_error == env.store_error("database or disk is full"); }));
  // With an hour-long queue-error wait, a second request within 300 ms would mean the row was
  // taken again without the wait run makes after a failed record.
  EXPECT_FALSE(env.server.wait_for_requests(2, 300ms)) << "sent again without a wait";
  EXPECT_EQ(env.server.request_count(), 1u);
  EXPECT_EQ(state_of(item.id), ItemState::Queued);
  stop_and_join();
}

TEST_F(WorkerTest, QueueErrorWaitsKeepsGoingAndShowsUntilTheQueueCanBeReadAgain) {
  // With the table gone, next_queued_item fails; run shows the error, sleeps the 5 ms queue-error
  // wait and tries again.
  env.sql("DROP TABLE items");
  start({1h, 5ms});
  // Nothing can be taken; the worker keeps cycling until stopped.
  EXPECT_FALSE(ended(50ms));
  ASSERT_TRUE(eventually([&] { return status().last_error == env.store_error("no such table: items"); }));
  auto logged = logs.starting("queue: ");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(logged[0].message, "queue: " + env.store_error("no such table: items"));

  // The table back (opening creates it): the next look at the queue finds it
  // empty, and the error is taken back.
  ASSERT_TRUE(open_queue_store(queue_path(env.root)));
  // A successful take clears the Take error, and the empty queue then sends the worker to its idle
  // wait.
  ASSERT_TRUE(eventually([&] { return !status().last_error; }));
  EXPECT_FALSE(ended(50ms));
  stop_and_join();
  EXPECT_EQ(env.server.request_count(), 0u);
}

TEST_F(WorkerTest, AGarbledQueueShowsInTheStatus) {
  const fs::path damaged = env.root / "damaged.sqlite";
  {
    auto store = open_queue_store(damaged);
    ASSERT_TRUE(store) << store.error().message();
  }
  ASSERT_EQ(testing::garble_pages(damaged), "");
  auto store = open_queue_store(damaged);
  ASSERT_TRUE(store) << store.error().message();
  // The shared state is built over the damaged store instead of the env's.
  shared = std::make_shared<AgentShared>(std::shared_ptr<QueueStore>(std::move(*store)), env.root, AgentConfig{},
                                         hour_timings(), env.api);
  start({1h, 1h});
  // The shown error is prefixed with the database's path.
  const std::string shown = path_to_text(damaged) + ": database disk image is malformed";
  ASSERT_TRUE(eventually([&] { return status().last_error == shown; }));
  ASSERT_TRUE(eventually([&] { return !logs.starting("queue: " + shown).empty(); }));
  stop_and_join();
  EXPECT_EQ(env.server.request_count(), 0u);
}

// A full disk: no count of attempts can be stored, yet the back-off must
// grow, and the count that can be stored at last must not start over.
TEST_F(WorkerTest, AttemptsThatCannotBeStoredStillLengthenTheBackOff) {
  AgentTimings t = hour_timings();
  t.retry_base = 125ms;
  make_shared_state(t);
  QueueItem item = env.queue_file("full.raw", "f");
  // Counts fail until the message is the fourth one. Each failed count is kept in
  // unstored_attempts, so attempts_of gives 0, 1, 2 and 3 for the four back-offs, and the fourth
  // bump passes at_least = 4, taking the stored count from 0 straight to 4.
  env.sql(
      "CREATE TRIGGER full_disk BEFORE UPDATE OF attempts ON items WHEN NEW.last_error <> 'upload: fourth' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  for (const char* detail : {"first", "second", "third", "fourth"}) {
    env.server.script("PUT", kSingle, ScriptedAnswer::error(503, "X", detail));
  }
  start();
  ASSERT_TRUE(eventually([&] { return state_of(item.id) == ItemState::Done; }));
  // Each failure waits twice as long as the one before: 125 ms, 250 ms,
  // 500 ms, 1 s. (Wine's HTTP client now and then adds a failed request of
  // its own, which counts like any other.)
  const auto retries = logs.starting("upload failed, retrying in ");
  std::size_t fourth = retries.size();
  for (std::size_t i = 0; i < retries.size(); ++i) {
    // Back-off i is 125 ms × 2^i, logged in whole seconds: 0, 0, 0, then 1.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(125ms * (1 << i)).count();
    EXPECT_TRUE(retries[i].message.starts_with("upload failed, retrying in " + std::to_string(wait) + "s: "))
        << i << ": " << retries[i].message;
    if (retries[i].message.ends_with(": upload: fourth")) fourth = i;
  }
  ASSERT_GE(retries.size(), 4u);
  ASSERT_LT(fourth, retries.size());
  EXPECT_GE(logs.starting("queue: " + env.store_error("database or disk is full")).size(), 3u);
  // Extra failed requests shift the fourth failure's place, so the expected count is taken from
  // the index where it was logged.
  EXPECT_EQ(env.row(item.id).attempts, static_cast<std::int64_t>(fourth) + 1)
      << "the fourth count, stored with those that could not be";
  stop_and_join();
}

TEST_F(WorkerTest, ACountThatCannotBeStoredShowsTheStoreErrorInsteadOfTheUploads) {
  struct Case {
    const char* name;
    std::function<void(UploadEnv&)> arrange;
    std::optional<std::string> paused;
  };
  const Case cases[] = {
      {"transient", [](UploadEnv& e) { e.server.script("PUT", kSingle, ScriptedAnswer::error(503, "X", "busy")); },
       std::nullopt},
      {"hold", [](UploadEnv& e) { e.server.set_hold(423, "PAUSED"); }, "paused"},
  };
  // Every attempt update fails, so show_wait shows the store error instead of the upload's
  // message, while a hold still sets its reason.
  env.sql(
      "CREATE TRIGGER full_disk BEFORE UPDATE OF attempts ON items "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueItem item = env.queue_file(std::string(c.name) + ".csv", c.name);
    c.arrange(env);
    shared.reset();
    flag = make_flag();
    start();
    // The upload's own message is logged; the status shows why the worker
    // cannot get further.
    ASSERT_TRUE(eventually([&] { return status().last_error == env.store_error("database or disk is full"); }));
    ASSERT_TRUE(eventually([&] { return status().paused_reason == c.paused; }));
    // The count never reaches the store; it is kept only in the worker's memory.
    EXPECT_EQ(env.row(item.id).attempts, 0);
    EXPECT_EQ(env.row(item.id).state, ItemState::Queued);
    stop_and_join();
    env.server.set_hold(0, "");
    env.server.clear_script();
    ASSERT_TRUE(env.store->set_item_state(item.id, ItemState::Skipped, "done with"));
    logs.clear();
  }
}

}  // namespace
}  // namespace vi
