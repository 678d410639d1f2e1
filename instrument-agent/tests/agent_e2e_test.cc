// The whole agent in this process: enrolled and given a watch as the
// commands do, run as the service runs it, against the fake server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "agent/enrol.h"
#include "agent/life.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/status_file.h"
#include "store/queue_store.h"
#include "testing/eventually.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "upload/hash.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::eventually;

// Builds a watch on the given folder, leaving every other WatchConfig field at its default.
WatchConfig watch_of(const fs::path& folder) {
  WatchConfig watch;
  watch.folder = folder;
  return watch;
}

TEST(AgentEndToEnd, DroppedFilesReachTheServer) {
  testing::LogCapture logs;
  testing::TempDir root("vi-life-e2e");
  const fs::path data = root / "data";
  const fs::path watch_dir = root / "exports";
  fs::create_directories(watch_dir);
  testing::FakeServer server;
  // The server's singlePutMaxBytes of 4096 lowers the agent's single-request limit to 4096, since
  // limits_of takes the smaller value. The 10,000-byte file below must therefore go in parts,
  // while the small CSV fits in one request.
  const Json instrument = {{"id", 1}, {"name", "HPLC"}, {"limits", {{"singlePutMaxBytes", 4096}}}};
  // The enrolment code yields the same token the server then accepts, so every later request from
  // the enrolled agent authenticates.
  server.add_enrolment_code("E2E-CODE", "e2e-token", instrument);
  server.set_token("e2e-token");
  server.set_instrument(instrument);
  server.set_multipart_limits(4096, 100);

  // Enrol and add a watch, as the commands do.
  EnrolTimeouts quick{5000ms, {}};
  auto enrolled = enrol(data, server.base_url(), "E2E-CODE", quick);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  {
    auto settings = load_config(config_path(data));
    ASSERT_TRUE(settings) << settings.error().chain();
    add_or_replace_watch(*settings, watch_of(watch_dir));
    // One-second settle and rescan times let dropped files be queued quickly enough for the waits
    // below.
    settings->settle_secs = 1;
    settings->rescan_secs = 1;
    ASSERT_TRUE(save_config(config_path(data), *settings));
  }

  // Short debounce, retry, tick and heartbeat times keep the whole run within the test's time
  // limits.
  AgentTimings timings;
  timings.change_debounce = 50ms;
  timings.retry_base = 50ms;
  timings.retry_max = 500ms;
  LifeOptions options;
  options.tick = 50ms;
  options.heartbeat.second = 10ms;
  std::mutex mutex;
  std::weak_ptr<AgentShared> running;
  // The agent's shared state is kept as a weak_ptr under the mutex. The test thread can read queue
  // stats while the agent runs without keeping that state alive after shutdown.
  options.started = [&](const std::shared_ptr<AgentShared>& shared) {
    std::lock_guard lock(mutex);
    running = shared;
  };
  // The receiver moves into the agent's thread, and sending true on the flag later asks
  // run_agent_with to return.
  auto [shutdown, receiver] = make_flag(false);
  std::future<Result<void>> agent = std::async(std::launch::async, [&, rx = std::move(receiver)]() mutable {
    return run_agent_with(data, std::move(rx), timings, options);
  });

  const std::string small = "sample,value\nA1,0.25\n";
  const std::string large = testing::pattern_bytes(10'000, 7);
  testing::write_bytes(watch_dir / "small.csv", small);
  fs::create_directories(watch_dir / "run1");
  testing::write_bytes(watch_dir / "run1" / "large.raw", large);

  // Waits up to 120 seconds for both files to be stored on the server.
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 2; }, 120s));
  auto stored_small = server.stored("small.csv");
  auto stored_large = server.stored("run1/large.raw");
  ASSERT_TRUE(stored_small && stored_large) << "stored: " << Json(server.stored_paths()).dump();
  EXPECT_EQ(stored_small->sha256, sha256_hex(small));
  EXPECT_EQ(stored_small->bytes, small);
  EXPECT_FALSE(stored_small->multipart);
  EXPECT_EQ(stored_large->sha256, sha256_hex(large));
  EXPECT_EQ(stored_large->bytes, large);
  EXPECT_TRUE(stored_large->multipart) << "over the server's single-request limit";
  // A file can be stored on the server before its row is marked done, so the queue is polled
  // separately. Until the agent has handed over its shared state, this check reports a failure and
  // keeps polling.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    auto shared = running.lock();
    auto stats = shared ? shared->store->queue_stats() : Result<QueueStats>(fail("no life"));
    return stats && stats->done == 2 && stats->queued == 0;
  }));

  shutdown.send(true);
  ASSERT_EQ(agent.wait_for(60s), std::future_status::ready);
  Result<void> ended = agent.get();
  ASSERT_TRUE(ended) << ended.error().chain();

  // With the agent stopped, the queue is reopened from disk. It must hold exactly the two rows,
  // both Done, with none in any other state.
  auto store = open_queue_store(queue_path(data));
  ASSERT_TRUE(store) << store.error().chain();
  const ItemState all[] = {ItemState::Queued, ItemState::Done, ItemState::Failed, ItemState::Skipped,
                           ItemState::Superseded};
  auto rows = (*store)->list_items(all, 100);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const QueueItem& row : *rows) EXPECT_EQ(row.state, ItemState::Done) << row.remote_path;

  // Parsing without exceptions turns a malformed status file into a discarded value, so the
  // assertion reports it instead of the test throwing.
  const Json status = Json::parse(testing::read_bytes(status_path(data)), nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  EXPECT_EQ(status["heartbeatOk"], true);
  EXPECT_EQ(status["heartbeat"]["queueLength"], 0);
  EXPECT_EQ(status["heartbeat"]["failedCount"], 0);
  EXPECT_FALSE(status["heartbeat"]["lastUploadAt"].is_null());
  EXPECT_TRUE(status["status"]["uploading"].is_null());
  EXPECT_TRUE(status["status"]["revoked"].is_null());
  ASSERT_EQ(status["status"]["watching"].size(), 1u);
  EXPECT_EQ(status["status"]["watching"][0]["reachable"], true);
  // Each uploaded file logs exactly one line starting with "uploaded".
  EXPECT_EQ(logs.starting("uploaded").size(), 2u);
}

}  // namespace
}  // namespace vi::e2e
