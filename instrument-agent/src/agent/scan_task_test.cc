#include "agent/scan_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "settings/data_dir.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;

WatchConfig watch_of(const fs::path& folder, WatchMode mode = WatchMode::Auto) {
  WatchConfig w;
  w.folder = folder;
  w.mode = mode;
  return w;
}

TEST(ScanWait, TheSmallestOfRescanPollAndSettleWhereTheyApply) {
  AgentConfig defaults;  // rescan 60, poll 15, settle 30
  EXPECT_EQ(scan_wait(defaults, 0), 60s);
  EXPECT_EQ(scan_wait(defaults, 1), 15s) << "files are settling";

  AgentConfig polled = defaults;
  polled.watches = {watch_of("events", WatchMode::Events), watch_of("poll", WatchMode::Poll)};
  EXPECT_EQ(scan_wait(polled, 0), 15s);

  AgentConfig quick = defaults;
  quick.rescan_secs = 10;
  EXPECT_EQ(scan_wait(quick, 3), 10s);
  quick.settle_secs = 2;
  EXPECT_EQ(scan_wait(quick, 3), 2s);
  quick.settle_secs = 0;
  EXPECT_EQ(scan_wait(quick, 3), 1s) << "a settle time of 0 counts as 1 s";

  AgentConfig own_settle = defaults;
  own_settle.poll_secs = 100;
  own_settle.watches = {watch_of("a", WatchMode::Events)};
  own_settle.watches[0].settle_secs = 5;
  EXPECT_EQ(scan_wait(own_settle, 1), 30s) << "a watch's own settle time plays no part";
  own_settle.watches[0].settle_secs = 500;
  EXPECT_EQ(scan_wait(own_settle, 1), 30s);

  AgentConfig share = defaults;
  share.watches = {watch_of("\\\\server\\share\\export")};
  EXPECT_EQ(scan_wait(share, 0), platform::host_is_windows() ? 15s : 60s);

  AgentConfig huge = defaults;
  huge.rescan_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(scan_wait(huge, 0), std::chrono::nanoseconds::max());
}

// A life's worth of shared state around a scan task on a thread of its own.
class ScanTaskTest : public ::testing::Test {
 protected:
  ScanTaskTest() {
    fs::create_directories(watch_dir_);
    fs::create_directories(data_dir_);
    auto store = open_queue_store(queue_path(data_dir_));
    EXPECT_TRUE(store);
    config_.rescan_secs = 3600;
    config_.poll_secs = 3600;
    config_.settle_secs = 3600;
    config_.watches = {watch_of(watch_dir_, WatchMode::Events)};
    timings_.change_debounce = 20ms;
    store_ = std::shared_ptr<QueueStore>(std::move(*store));
  }

  ~ScanTaskTest() override {
    if (stop_sender_) stop_sender_->send(true);
    if (task_.joinable()) task_.join();
  }

  void start(ScanTaskHooks hooks = {}) {
    shared_ = std::make_shared<AgentShared>(store_, data_dir_, config_, timings_, ApiClient(nullptr, "https://x", "t"));
    auto [sender, receiver] = make_change_channel();
    changes_ = sender;
    hooks.after_pass = [this, inner = std::move(hooks.after_pass)](const Result<ScanReport>& outcome) {
      if (inner) inner(outcome);
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome ? std::string() : outcome.error().message());
      changed_.notify_all();
    };
    task_ = std::thread([this, receiver = std::move(receiver), hooks]() mutable {
      scan_task(shared_, std::move(receiver), stop_, hooks);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }

  // Waits until at least `n` passes are done; false after the bound.
  bool wait_passes(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return outcomes_.size() >= n; });
  }
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return ended_; });
  }
  std::size_t passes() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }
  std::vector<std::string> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  testing::TempDir tmp_{"vi-scan-task-test"};
  fs::path watch_dir_ = tmp_ / "watch";
  fs::path data_dir_ = tmp_ / "data";
  AgentConfig config_;
  AgentTimings timings_;
  std::shared_ptr<QueueStore> store_;
  std::shared_ptr<AgentShared> shared_;
  std::optional<ChangeSender> changes_;
  std::pair<FlagSender, FlagReceiver> flag_ = make_flag();
  std::optional<FlagSender> stop_sender_{std::move(flag_.first)};
  FlagReceiver stop_ = flag_.second;
  testing::LogCapture logs_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;  // "" for a pass that succeeded, else its error
  bool ended_ = false;
  std::thread task_;
};

TEST_F(ScanTaskTest, ABurstOfChangesGivesOnePass) {
  // The first pass waits in its hook until the burst has been sent, so the
  // whole burst is waiting when the task looks at the channel.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool burst_sent = false;
  ScanTaskHooks hooks;
  hooks.after_pass = [&](const Result<ScanReport>&) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait_for(lock, kBound, [&] { return burst_sent; });
  };
  start(hooks);
  for (int i = 0; i < 20; ++i) changes_->send();
  {
    std::lock_guard lock(gate_mutex);
    burst_sent = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_passes(2));
  stop_sender_->send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(passes(), 2u) << "one pass at the start, one for the whole burst";
}

TEST_F(ScanTaskTest, SettlingFilesShortenTheWaitAndQueuedRowsWakeTheUploadWorker) {
  config_.settle_secs = 1;
  config_.poll_secs = 1;
  testing::write_bytes(watch_dir_ / "a.csv", "1,2,3");
  start();
  ASSERT_TRUE(wait_passes(1));
  auto [wake_stop_sender, wake_stop] = make_flag();
  // Only a pass a second later can queue the file: with the rescan interval
  // of an hour, that pass comes from the shortened wait.
  EXPECT_EQ(shared_->upload_wake.wait(wake_stop, kBound), UploadWake::Woke::Raised);
  EXPECT_TRUE(wait_passes(2));
  auto latest = store_->latest_item_for_file(path_to_text(watch_dir_), "a.csv");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(shared_->status_copy().watching,
            (std::vector<WatchReport>{{path_to_text(watch_dir_), "events", true}}));
}

// After a drop of thousands of files the worker must not wait for the whole
// pass: the wake-up is raised as each row is queued. A second watch lets the
// test look from inside the pass, in the clock read that follows the walk of
// that watch, after the first watch's file was queued.
TEST_F(ScanTaskTest, AQueuedRowWakesTheUploadWorkerBeforeThePassEnds) {
  const fs::path second = tmp_ / "second";
  fs::create_directories(second);
  config_.watches.push_back(watch_of(second, WatchMode::Events));
  config_.settle_secs = 1;
  config_.poll_secs = 1;
  testing::write_bytes(watch_dir_ / "a.csv", "1,2,3");
  const auto base = std::chrono::steady_clock::now();
  int reads = 0;  // the task's thread alone touches these two
  std::optional<UploadWake::Woke> inside_second_pass;
  ScanTaskHooks hooks;
  hooks.clock = [&] {
    // Reads 1 and 2: the first pass's two watches, a first sighting of a.csv.
    // Read 3: the next pass's first watch, an hour on, so a.csv has settled.
    // Read 4: that pass's second watch; a.csv is queued by now.
    ++reads;
    if (reads == 4) {
      auto [sender, receiver] = make_flag();
      inside_second_pass = shared_->upload_wake.wait(receiver, 0s);
    }
    return base + (reads >= 3 ? 1h : 0h);
  };
  start(hooks);
  ASSERT_TRUE(wait_passes(2));
  stop_sender_->send(true);
  ASSERT_TRUE(wait_ended());
  auto latest = store_->latest_item_for_file(path_to_text(watch_dir_), "a.csv");
  ASSERT_TRUE(latest && *latest) << "the second pass queued the file";
  EXPECT_EQ(inside_second_pass, UploadWake::Woke::Raised);
}

TEST_F(ScanTaskTest, APolledWatchShortensTheWait) {
  config_.poll_secs = 1;
  config_.watches[0].mode = WatchMode::Poll;
  start();
  ASSERT_TRUE(wait_passes(3)) << "passes every poll interval, not every rescan interval";
}

TEST_F(ScanTaskTest, AStoreErrorIsLoggedAndTheLastReportStays) {
  testing::write_bytes(watch_dir_ / "a.csv", "x");
  start();
  ASSERT_TRUE(wait_passes(1));
  const auto first_report = shared_->status_copy().watching;
  ASSERT_EQ(first_report.size(), 1u);

  ASSERT_EQ(testing::plant_unreadable_row(queue_path(data_dir_), path_to_text(watch_dir_), "a.csv"), "");
  {
    std::unique_lock lock(shared_->config_mutex);
    shared_->config.watches.push_back(watch_of(tmp_ / "missing", WatchMode::Events));
  }
  changes_->send();
  ASSERT_TRUE(wait_passes(2));
  changes_->send();
  ASSERT_TRUE(wait_passes(3));
  auto errors = logs_.starting("scan: ");
  ASSERT_EQ(errors.size(), 2u) << "one per failed pass";
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_TRUE(errors[0].fields.empty());
  EXPECT_EQ(shared_->status_copy().watching, first_report);
}

// A store error of a pass is the live last error ("{path}: {cause}") until
// a pass succeeds; an error that is not the scan's own stays where it is.
TEST_F(ScanTaskTest, AStoreErrorShowsAsTheLastErrorUntilAPassSucceeds) {
  const fs::path db = queue_path(data_dir_);
  testing::write_bytes(watch_dir_ / "a.csv", "x");
  start();
  shared_->with_status([](AgentStatus& s) { s.last_error = "upload: busy"; });
  changes_->send();
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(shared_->status_copy().last_error, "upload: busy") << "a pass takes back only a store error";

  ASSERT_EQ(testing::plant_unreadable_row(db, path_to_text(watch_dir_), "a.csv"), "");
  changes_->send();
  ASSERT_TRUE(wait_passes(3));
  const std::string failed = outcomes()[2];
  EXPECT_TRUE(failed.starts_with(path_to_text(db) + ": invalid column type")) << failed;
  EXPECT_EQ(shared_->status_copy().last_error, failed);
  EXPECT_EQ(logs_.starting("scan: ").at(0).message, "scan: " + failed);

  ASSERT_EQ(testing::run_sql(db, "DELETE FROM items"), "");
  changes_->send();
  ASSERT_TRUE(wait_passes(4));
  EXPECT_EQ(outcomes()[3], "");
  EXPECT_EQ(shared_->status_copy().last_error, std::nullopt);
}

TEST_F(ScanTaskTest, AGarbledDatabaseShowsInTheStatusOnEveryPass) {
  const fs::path db = queue_path(data_dir_);
  store_.reset();
  ASSERT_EQ(testing::garble_pages(db), "");
  auto store = open_queue_store(db);
  ASSERT_TRUE(store) << store.error().message();
  store_ = std::move(*store);
  testing::write_bytes(watch_dir_ / "a.csv", "x");
  start();
  ASSERT_TRUE(wait_passes(1));
  changes_->send();
  ASSERT_TRUE(wait_passes(2));
  const std::string shown = path_to_text(db) + ": database disk image is malformed";
  EXPECT_EQ(outcomes(), (std::vector<std::string>{shown, shown}));
  EXPECT_EQ(shared_->status_copy().last_error, shown);
  EXPECT_EQ(logs_.starting("scan: " + shown).size(), 2u);
}

TEST_F(ScanTaskTest, APassThatThrowsIsLoggedAndTheTaskGoesOn) {
  std::atomic<int> readings{0};
  ScanTaskHooks hooks;
  hooks.clock = [&] {
    if (readings++ == 0) throw std::runtime_error("clock broke");
    return std::chrono::steady_clock::now();
  };
  start(hooks);
  ASSERT_TRUE(wait_passes(1));
  changes_->send();
  ASSERT_TRUE(wait_passes(2));
  auto outcomes = this->outcomes();
  EXPECT_EQ(outcomes[0], "clock broke");
  EXPECT_EQ(outcomes[1], "");
  auto errors = logs_.starting("scan task: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "scan task: clock broke");
}

TEST_F(ScanTaskTest, AStopEndsTheWaitAtOnce) {
  start();
  ASSERT_TRUE(wait_passes(1));
  stop_sender_->send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(passes(), 1u);
}

TEST_F(ScanTaskTest, TheStopFlagsSenderGoingEndsTheTask) {
  start();
  ASSERT_TRUE(wait_passes(1));
  stop_sender_.reset();
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(passes(), 1u);
}

TEST_F(ScanTaskTest, AStopWithAChangeWaitingEndsTheTaskWithoutAnotherPass) {
  timings_.change_debounce = 300ms;
  // After the first pass a change and a stop are both waiting. Whichever
  // the wait answers (the change: after the debounce sleep), no second pass
  // may follow.
  ScanTaskHooks hooks;
  hooks.after_pass = [this](const Result<ScanReport>&) {
    changes_->send();
    stop_sender_->send(true);
  };
  start(hooks);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(passes(), 1u);
}

TEST_F(ScanTaskTest, AStopBeforeTheStartRunsNoPass) {
  stop_sender_->send(true);
  start();
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(passes(), 0u);
}

}  // namespace
}  // namespace vi
