#include "agent/scan_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "base/text.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/user.h"
#include "testing/helper_process.h"
#include "testing/links.h"
#include "testing/odd_files.h"
#include "testing/special_file.h"
#include "testing/spelling.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "testing/writer_process.h"
#include "upload/hash.h"
#include "upload/send.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVanished = "the file was removed before it could be uploaded";

class ScanPassTest : public ::testing::Test {
 protected:
  ScanPassTest() {
    fs::create_directories(watch_dir_);
    fs::create_directories(data_dir_);
    fs::create_directories(control_);
    store_ = std::move(open_queue_store(db_path_).value());
    config_.watches.push_back(watch_of(watch_dir_));
  }

  static WatchConfig watch_of(const fs::path& folder) {
    WatchConfig w;
    w.folder = folder;
    return w;
  }

  Result<ScanReport> pass(const std::function<void()>& on_queued = {}) {
    return scan_pass(
        state_, config_, *store_, data_dir_,
        [this] {
          if (on_clock_) on_clock_();
          return now_;
        },
        on_queued);
  }

  ScanReport pass_ok() {
    auto report = pass();
    EXPECT_TRUE(report) << report.error().message();
    return report.value_or(ScanReport{});
  }

  // A pass `after` the previous one.
  ScanReport pass_after(Clock::duration after) {
    now_ += after;
    return pass_ok();
  }

  fs::path write(const std::string& rel, std::string_view bytes) {
    fs::path p = watch_dir_ / path_from_text(rel);
    fs::create_directories(p.parent_path());
    testing::write_bytes(p, bytes);
    return p;
  }

  // Every row, oldest first.
  std::vector<QueueItem> rows() {
    const ItemState all[] = {ItemState::Queued, ItemState::Done, ItemState::Failed, ItemState::Skipped,
                             ItemState::Superseded};
    auto items = store_->list_items(all, 10000);
    EXPECT_TRUE(items);
    std::vector<QueueItem> out = items.value_or(std::vector<QueueItem>{});
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::vector<QueueItem> rows_of(const std::string& rel) {
    std::vector<QueueItem> out;
    for (auto& r : rows()) {
      if (r.rel == rel) out.push_back(r);
    }
    return out;
  }

  testing::TempDir tmp_{"vi-scan-test"};
  fs::path watch_dir_ = tmp_ / "watch";
  fs::path data_dir_ = tmp_ / "data";
  fs::path db_path_ = data_dir_ / "queue.sqlite";
  fs::path control_ = tmp_ / "control";
  std::unique_ptr<QueueStore> store_;
  AgentConfig config_;
  ScanState state_;
  Clock::time_point now_ = Clock::time_point{} + 1h;
  std::function<void()> on_clock_;
  testing::LogCapture logs_;
};

TEST_F(ScanPassTest, AFileIsTakenOnceItHasSettled) {
  const fs::path p = write("run1/a.csv", "1,2,3\n");
  auto first = pass_ok();
  EXPECT_EQ(first.queued, 0u) << "a first sighting is never taken";
  EXPECT_EQ(first.watching, (std::vector<WatchReport>{{path_to_text(watch_dir_), "events", true}}));
  EXPECT_EQ(pass_after(29s + 999ms).queued, 0u);
  EXPECT_EQ(pass_after(1ms).queued, 1u) << "taken at exactly the settle time";

  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const QueueItem& row = all[0];
  EXPECT_EQ(row.state, ItemState::Queued);
  EXPECT_EQ(row.watch, path_to_text(watch_dir_));
  EXPECT_EQ(row.rel, "run1/a.csv");
  EXPECT_EQ(row.remote_path, "run1/a.csv");
  EXPECT_EQ(path_from_text(row.abs_path), p);
  EXPECT_EQ(row.size, 6);
  EXPECT_EQ(row.sha256, sha256_hex("1,2,3\n"));
  EXPECT_EQ(row.mtime_ns, platform::file_info(p).value()->mtime_ns);
  // The stamp of the file that was hashed, which its upload compares.
  ASSERT_TRUE(row.stamp);
  EXPECT_EQ(row.stamp, platform::file_info(p).value()->stamp());
  EXPECT_EQ(logs_.starting("queued").size(), 1u);
  EXPECT_EQ(logs_.starting("queued")[0].field("file"), "run1/a.csv");
  EXPECT_TRUE(state_.settle.empty());

  // Recorded now: later passes leave it alone.
  EXPECT_EQ(pass_after(1h).queued, 0u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ScanPassTest, TheWatchsOwnSettleTimeAndZeroActingAsOneSecond) {
  config_.settle_secs = 30;
  config_.watches[0].settle_secs = 0;
  write("a.csv", "x");
  pass_ok();
  EXPECT_EQ(pass_after(999ms).queued, 0u);
  EXPECT_EQ(pass_after(1ms).queued, 1u);

  config_.watches[0].settle_secs = 5;
  write("b.csv", "y");
  pass_after(0s);
  EXPECT_EQ(pass_after(4s).queued, 0u);
  EXPECT_EQ(pass_after(1s).queued, 1u);
}

TEST_F(ScanPassTest, AChangeStartsTheSettleTimeAgain) {
  write("a.csv", "1");
  pass_ok();
  pass_after(20s);
  write("a.csv", "12");
  EXPECT_EQ(pass_after(10s).queued, 0u) << "changed since it was first seen";
  EXPECT_EQ(pass_after(29s).queued, 0u);
  EXPECT_EQ(pass_after(1s).queued, 1u);
  EXPECT_EQ(rows().at(0).size, 2);
}

TEST_F(ScanPassTest, EachWatchIsTimedWhenItsWalkIsDone) {
  const fs::path second = tmp_ / "second";
  fs::create_directories(second);
  config_.watches.push_back(watch_of(second));
  write("a.csv", "a");
  testing::write_bytes(second / "b.csv", "b");
  // The first watch's work takes 100 s of the first pass: the second watch
  // sees b.csv only then.
  std::vector<Clock::duration> readings = {0s, 100s, 125s, 125s, 131s, 131s};
  std::size_t calls = 0;
  auto clock = [&] { return Clock::time_point{} + readings.at(calls++); };
  ASSERT_TRUE(scan_pass(state_, config_, *store_, data_dir_, clock));
  auto second_pass = scan_pass(state_, config_, *store_, data_dir_, clock);
  ASSERT_TRUE(second_pass);
  EXPECT_EQ(second_pass->queued, 1u) << "a.csv settled; b.csv was seen 25 s ago only";
  EXPECT_EQ(rows().at(0).rel, "a.csv");
  auto third_pass = scan_pass(state_, config_, *store_, data_dir_, clock);
  ASSERT_TRUE(third_pass);
  EXPECT_EQ(third_pass->queued, 1u);
  EXPECT_EQ(calls, 6u) << "one reading per watch and pass";
}

TEST_F(ScanPassTest, AFileHeldOpenForWritingByAnotherProcessWaitsUntilItIsClosed) {
  const fs::path p = write("export.csv", "partial data");
  testing::WriterProcess writer(p, control_);
  ASSERT_TRUE(writer.ok()) << "the writer process did not start";
  pass_ok();
  EXPECT_EQ(pass_after(30s).queued, 0u);
  EXPECT_EQ(pass_after(30s).queued, 0u) << "still open for writing";
  ASSERT_TRUE(writer.release());
  EXPECT_EQ(pass_after(29s).queued, 0u) << "a fresh settle time after the last pass that found it open";
  EXPECT_EQ(pass_after(1s).queued, 1u);
}

TEST_F(ScanPassTest, AFileChangedWhileItIsHashedIsNotQueued) {
  const fs::path p = write("a.csv", "first");
  pass_ok();
  // The settled pass walks the old size; the file grows before the hash.
  on_clock_ = [&] { testing::write_bytes(p, "first and more"); };
  EXPECT_EQ(pass_after(30s).queued, 0u);
  on_clock_ = nullptr;
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(pass_after(1s).queued, 0u) << "the new size is a first sighting";
  EXPECT_EQ(pass_after(30s).queued, 1u);
  EXPECT_EQ(rows().at(0).size, 14);
  EXPECT_EQ(rows().at(0).sha256, sha256_hex("first and more"));
}

TEST_F(ScanPassTest, SameContentsAsTheLastUploadIsSkipped) {
  const fs::path p = write("a.csv", "same");
  pass_ok();
  ASSERT_EQ(pass_after(30s).queued, 1u);
  ASSERT_TRUE(store_->mark_done(rows().at(0).id, "v1", std::nullopt));

  fs::last_write_time(p, fs::last_write_time(p) + 10s);  // touched, not changed
  pass_after(1s);
  EXPECT_EQ(pass_after(30s).queued, 0u);
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].state, ItemState::Skipped);
  EXPECT_EQ(all[1].last_error, "same contents as the last upload");
  EXPECT_EQ(logs_.starting("queued").size(), 1u) << "a skip is not logged as queued";

  pass_after(1h);
  pass_after(1h);
  EXPECT_EQ(rows().size(), 2u) << "the skip stands for this version";
}

// The hook that wakes the upload worker: once per Queued row, called after
// the row is in the store (and outside the store's lock, which reading the
// store from the hook would otherwise deadlock on), never for a Skipped row.
TEST_F(ScanPassTest, EachQueuedRowIsAnnouncedOnceItIsStored) {
  const fs::path same = write("same.csv", "same");
  pass_ok();
  ASSERT_EQ(pass_after(30s).queued, 1u);
  ASSERT_TRUE(store_->mark_done(rows().at(0).id, "v1", std::nullopt));
  fs::last_write_time(same, fs::last_write_time(same) + 10s);  // touched, not changed: skipped
  write("a.csv", "a");
  write("b.csv", "b");

  std::vector<std::size_t> queued_at_call;
  const auto announce = [&] {
    const ItemState queued[] = {ItemState::Queued};
    queued_at_call.push_back(store_->list_items(queued, 100).value().size());
  };
  now_ += 1s;
  ASSERT_TRUE(pass(announce));
  EXPECT_TRUE(queued_at_call.empty()) << "first sightings queue nothing";
  now_ += 30s;
  auto report = pass(announce);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->queued, 2u);
  EXPECT_EQ(queued_at_call, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(rows_of("same.csv").back().state, ItemState::Skipped);
}

// Which newest rows stand for the file's present version: after each state
// the file is left unchanged and two passes a settle time apart look at it.
TEST_F(ScanPassTest, WhichRowsCountAsRecorded) {
  struct Case {
    const char* rel;
    ItemState state;
    std::optional<std::string_view> last_error;
    bool queued_again;
  } cases[] = {
      {"queued.csv", ItemState::Queued, std::nullopt, false},
      {"done.csv", ItemState::Done, std::nullopt, false},
      {"failed.csv", ItemState::Failed, "refused: too large", false},
      {"skipped-same.csv", ItemState::Skipped, kSameContents, false},
      // The upload worker found it gone (a share briefly offline): taken again.
      {"skipped-vanished.csv", ItemState::Skipped, kVanished, true},
      {"superseded.csv", ItemState::Superseded, "changed", true},
  };
  for (const Case& c : cases) write(c.rel, c.rel);
  pass_ok();
  ASSERT_EQ(pass_after(30s).queued, std::size(cases));
  for (const Case& c : cases) {
    const std::int64_t id = rows_of(c.rel).at(0).id;
    if (c.state == ItemState::Done) {
      ASSERT_TRUE(store_->mark_done(id, std::nullopt, std::nullopt));
    } else {
      ASSERT_TRUE(store_->set_item_state(id, c.state, c.last_error));
    }
  }
  pass_after(1s);
  pass_after(30s);
  for (const Case& c : cases) {
    auto file_rows = rows_of(c.rel);
    ASSERT_EQ(file_rows.size(), c.queued_again ? 2u : 1u) << c.rel;
    if (c.queued_again) {
      EXPECT_EQ(file_rows[1].state, ItemState::Queued) << c.rel;
    }
  }
}

TEST_F(ScanPassTest, AnUnreachableFolderWarnsOnceAndReportsItsReturn) {
  config_.watches[0].folder = tmp_ / "share";
  config_.watches[0].mode = WatchMode::Poll;
  for (int i = 0; i < 3; ++i) {
    auto report = pass_after(1s);
    EXPECT_EQ(report.watching, (std::vector<WatchReport>{{path_to_text(tmp_ / "share"), "poll", false}}));
  }
  auto warnings = logs_.starting("folder cannot be read (share offline or removed?): ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field("folder"), path_to_text(tmp_ / "share"));
  EXPECT_TRUE(logs_.starting("folder is reachable again").empty());

  fs::create_directories(tmp_ / "share");
  EXPECT_TRUE(pass_after(1s).watching.at(0).reachable);
  pass_after(1s);
  auto back = logs_.starting("folder is reachable again");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, log::Level::Info);
  EXPECT_EQ(back[0].field("folder"), path_to_text(tmp_ / "share"));

  fs::remove_all(tmp_ / "share");
  pass_after(1s);
  EXPECT_EQ(logs_.starting("folder cannot be read").size(), 2u);
}

TEST_F(ScanPassTest, AnUnreachableFolderKeepsWhatItsFilesHadSettled) {
  write("a.csv", "x");
  pass_ok();
  const fs::path moved = tmp_ / "moved";
  fs::rename(watch_dir_, moved);
  pass_after(10s);
  EXPECT_EQ(state_.settle.size(), 1u);
  fs::rename(moved, watch_dir_);
  EXPECT_EQ(pass_after(20s).queued, 1u);
}

TEST_F(ScanPassTest, AStoreErrorEndsThePassAndLeavesEarlierRows) {
  const fs::path second = tmp_ / "second";
  const fs::path third = tmp_ / "third";
  fs::create_directories(second);
  testing::write_bytes(second / "b.csv", "b");
  config_.watches.push_back(watch_of(second));
  config_.watches.push_back(watch_of(third));  // missing: a walk would warn
  write("a.csv", "a");
  // A row the store cannot read back breaks the lookup of b.csv.
  ASSERT_EQ(testing::plant_unreadable_row(db_path_, path_to_text(second), "b.csv"), "");
  auto first = pass();
  ASSERT_FALSE(first);
  now_ += 30s;
  auto settled = pass();
  ASSERT_FALSE(settled);
  auto a = store_->latest_item_for_file(path_to_text(watch_dir_), "a.csv");
  ASSERT_TRUE(a && *a) << "the first watch's row stays";
  EXPECT_EQ((*a)->state, ItemState::Queued);
  EXPECT_EQ(state_.reachability, (std::vector<std::uint8_t>{1, 1, 2}));
  EXPECT_TRUE(logs_.starting("folder cannot be read").empty()) << "the third watch was walked";
}

TEST_F(ScanPassTest, FilesThatVanishAreForgotten) {
  write("a.csv", "x");
  write("b.csv", "y");
  pass_ok();
  EXPECT_EQ(state_.settle.size(), 2u);
  fs::remove(watch_dir_ / "a.csv");
  pass_after(1s);
  EXPECT_EQ(state_.settle.size(), 1u);
  EXPECT_TRUE(state_.settle.contains("0:b.csv"));
}

TEST_F(ScanPassTest, TheDataFolderInsideAWatchIsNeverQueued) {
  const fs::path inside = watch_dir_ / "agent";
  fs::create_directories(inside);
  testing::write_bytes(inside / "token.bin", "secret");
  write("a.csv", "x");
  testing::InFolder here(watch_dir_);
  auto report = scan_pass(state_, config_, *store_, "agent", [this] { return now_; });
  ASSERT_TRUE(report);
  now_ += 30s;
  report = scan_pass(state_, config_, *store_, "./agent/../agent", [this] { return now_; });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->queued, 1u);
  EXPECT_EQ(rows().at(0).rel, "a.csv");
}

// Only a hand edit of config.json makes a watch inside the data folder: the
// agent never reads its own folder, and says so once, and the status shows
// the watch as not watched.
TEST_F(ScanPassTest, AWatchInsideTheDataFolderIsNotWatchedAndSaysSoOnce) {
  const fs::path inside = data_dir_ / "inbox";
  fs::create_directories(inside);
  testing::write_bytes(inside / "a.csv", "x");
  write("b.csv", "y");
  config_.watches.push_back(watch_of(inside));
  config_.watches.push_back(watch_of(data_dir_));
  for (int i = 0; i < 3; ++i) {
    const ScanReport report = pass_after(30s);
    EXPECT_EQ(report.watching, (std::vector<WatchReport>{{path_to_text(watch_dir_), "events", true},
                                                         {path_to_text(inside), "events", false},
                                                         {path_to_text(data_dir_), "events", false}}));
  }
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rel, "b.csv");
  std::vector<std::string> warned;
  for (const auto& event : logs_.events()) {
    if (event.level == log::Level::Warn) warned.push_back(event.message + " " + event.field("folder"));
  }
  const std::string warning = "folder lies inside the agent's data folder and is not watched ";
  EXPECT_EQ(warned, (std::vector<std::string>{warning + path_to_text(inside), warning + path_to_text(data_dir_)}));
}

// The case: the folder that holds the watch folder is an ordinary
// user's, who puts a link of his own in the watch folder's place, to a
// folder that only the agent's account may read. No pass reads through it,
// whether the link is there before a pass, comes between two passes (files
// seen and settling), or comes during a pass, between the walk and the read.
TEST_F(ScanPassTest, AWatchFolderReplacedByALinkOfAnotherAccountIsNotRead) {
  const fs::path secret = tmp_ / "agent-only";
  fs::create_directories(secret);
  testing::write_bytes(secret / "protect.key", "the key that protects the token");
  testing::write_bytes(secret / "a.csv", "not the file that was listed");
  const fs::path aside = tmp_ / "drop.old";
  const auto swap = [&]() -> std::optional<std::string> {
    fs::rename(watch_dir_, aside);
    return testing::make_folder_link_of_another(watch_dir_, secret);
  };
  const auto restore = [&] {
    fs::remove(watch_dir_);
    fs::rename(aside, watch_dir_);
  };
  if (auto why = swap()) {
    restore();
    GTEST_SKIP() << why->c_str();
  }
  restore();
  const std::string folder = path_to_text(watch_dir_);
  const std::string warning = folder + " is reached through " + folder + ", a link that another account owns";

  enum class When { BeforeAPass, BetweenPasses, DuringAPass };
  for (When when : {When::BeforeAPass, When::BetweenPasses, When::DuringAPass}) {
    SCOPED_TRACE(static_cast<int>(when));
    state_ = ScanState{};
    logs_.clear();
    store_ = std::move(
        open_queue_store(data_dir_ / ("queue-" + std::to_string(static_cast<int>(when)) + ".sqlite")).value());
    fs::remove_all(watch_dir_);
    write("a.csv", "the file that was listed");
    if (when == When::BeforeAPass) {
      ASSERT_EQ(swap(), std::nullopt);
    }
    pass_ok();
    if (when == When::BetweenPasses) {
      ASSERT_EQ(swap(), std::nullopt);
    }
    if (when == When::DuringAPass) {
      on_clock_ = [&] {
        on_clock_ = nullptr;
        ASSERT_EQ(swap(), std::nullopt);
      };
    }
    for (int i = 0; i < 3; ++i) pass_after(30s);
    on_clock_ = nullptr;
    const std::vector<QueueItem> all = rows();
    for (const QueueItem& row : all) {
      EXPECT_NE(row.rel, "protect.key");
      EXPECT_EQ(row.sha256, hash_file(aside / "a.csv")->sha256) << "only the file that was listed, as it was";
    }
    if (when == When::DuringAPass) {
      // The walk listed the folder it held; the read went through that hold.
      EXPECT_EQ(all.size(), 1u);
      restore();
      continue;
    }
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(pass_after(1s).watching, (std::vector<WatchReport>{{folder, "events", false}}));
    std::vector<std::string> warned;
    for (const auto& event : logs_.events()) {
      if (event.level == log::Level::Warn) warned.push_back(event.message + " | " + event.field("folder"));
    }
    EXPECT_EQ(warned, std::vector<std::string>{warning + " | " + folder});

    restore();
    EXPECT_EQ(pass_after(1s).watching, (std::vector<WatchReport>{{folder, "events", true}}));
    EXPECT_EQ(logs_.starting("folder is reachable again").size(), 1u);
    pass_after(30s);
    EXPECT_EQ(rows().size(), 1u) << "the watch folder's own file, once it is back";
  }
}

// The folder that was walked is the folder that is read: another folder put
// under the watch folder's name between the walk and the reads (on Windows
// too, where no link is needed for that) is neither read nor uploaded.
TEST_F(ScanPassTest, TheFolderWalkedIsTheFolderRead) {
  write("a.csv", "the file that was listed");
  pass_ok();
  on_clock_ = [&] {
    on_clock_ = nullptr;
    fs::rename(watch_dir_, tmp_ / "moved");
    write("a.csv", "another file, the same size");
  };
  EXPECT_EQ(pass_after(30s).queued, 1u);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].sha256, hash_file(tmp_ / "moved" / "a.csv")->sha256);
}

// A link that root (or the agent's own account) made on the way is the
// administrator's choice: /mnt/x -> /srv/x is watched through it, and its
// files keep the path of the watch as configured.
TEST_F(ScanPassTest, AWatchReachedThroughALinkThatRootMadeIsRead) {
  const fs::path real = tmp_ / "srv" / "x";
  fs::create_directories(real);
  testing::write_bytes(real / "run1.csv", "1");
  fs::create_directories(tmp_ / "mnt");
  if (auto why = testing::make_folder_link(tmp_ / "mnt" / "x", real)) GTEST_SKIP() << *why;
  config_.watches[0].folder = tmp_ / "mnt" / "x";
  pass_ok();
  EXPECT_EQ(pass_after(30s).queued, 1u);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].abs_path, path_to_text(tmp_ / "mnt" / "x" / "run1.csv"));
  EXPECT_TRUE(logs_.starting("folder cannot be read").empty());
}

// The key that protects the token is the agent's own, like its data folder:
// never uploaded, however a watch reaches it (its folder watched through a
// link, its folder below a watch, the key hard-linked into a watch).
TEST_F(ScanPassTest, TheFolderOfTheKeyIsNeverRead) {
  if (platform::host_is_windows()) GTEST_SKIP() << "Windows keeps the keys itself (no key file)";
  const fs::path key_folder = watch_dir_ / "home" / "vestrana-instrument";
  fs::create_directories(key_folder);
  testing::write_bytes(key_folder / "protect.key", "the key");
  platform::set_protect_key_file(key_folder / "protect.key");
  struct Restore {
    ~Restore() { platform::set_protect_key_file({}); }
  } restore;
  write("result.csv", "1");
  std::error_code ec;
  fs::create_hard_link(key_folder / "protect.key", watch_dir_ / "key-copy.csv", ec);
  const bool hard_links = !ec;
  const fs::path link = tmp_ / "key-link";
  const bool linked = !testing::make_folder_link(link, key_folder);
  if (linked) config_.watches.push_back(watch_of(link));
  config_.watches.push_back(watch_of(key_folder));

  pass_ok();
  const ScanReport report = pass_after(30s);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rel, "result.csv");
  EXPECT_FALSE(logs_.starting("scan: " + path_to_text(key_folder) + ": the folder of the agent's key").empty());
  if (hard_links) {
    EXPECT_FALSE(logs_.starting("scan: " + path_to_text(watch_dir_ / "key-copy.csv") + ": one of the agent's own")
                     .empty());
  }
  ASSERT_EQ(report.watching.size(), linked ? 3u : 2u);
  for (std::size_t i = 1; i < report.watching.size(); ++i) EXPECT_FALSE(report.watching[i].reachable) << i;
  EXPECT_EQ(logs_.starting("folder lies inside the folder of the agent's key and is not watched").size(),
            report.watching.size() - 1);
}

// One folder in config.json twice, spelled two ways (a link, another mount;
// on Windows a mapped drive, a short name): each file is read, queued and
// uploaded once, by the first watch, and the later one is named once.
TEST_F(ScanPassTest, OneFolderWatchedTwiceIsReadOnce) {
  write("a.csv", "a");
  write("sub/b.csv", "b");
  auto spelled = testing::other_spelling(watch_dir_, tmp_ / "spelled");
  if (!spelled) GTEST_SKIP() << spelled.error().message();
  config_.watches.push_back(watch_of(*spelled));
  config_.watches.push_back(watch_of(watch_dir_));
  pass_ok();
  const ScanReport report = pass_after(30s);
  EXPECT_EQ(report.queued, 2u);
  EXPECT_EQ(pass_after(30s).queued, 0u);
  EXPECT_EQ(rows().size(), 2u);
  const std::string first = path_to_text(watch_dir_);
  EXPECT_EQ(report.watching, (std::vector<WatchReport>{{first, "events", true},
                                                       {path_to_text(*spelled), "events", false},
                                                       {first, "events", false}}));
  std::vector<std::string> warned;
  for (const auto& event : logs_.events()) {
    if (event.level == log::Level::Warn) warned.push_back(event.message + " | " + event.field("folder"));
  }
  const std::string named = "folder is the folder of the watch of " + first +
                            ", spelled another way; its files are read once, by that watch | ";
  EXPECT_EQ(warned, (std::vector<std::string>{named + path_to_text(*spelled), named + first}));
}

// Only a hand edit of config.json gives a watch a remote prefix that breaks
// the rule of the remote names: that watch is left out with one warning,
// shown as not watched, and the others go on.
TEST_F(ScanPassTest, AWatchWhosePrefixBreaksTheRuleIsNotWatchedAndSaysSoOnce) {
  write("a.csv", "x");
  config_.watches[0].remote_prefix = "/lead/";
  const fs::path other = tmp_ / "other";
  fs::create_directories(other);
  testing::write_bytes(other / "b.csv", "y");
  config_.watches.push_back(watch_of(other));
  config_.watches.back().remote_prefix = "x\\ .\\y";
  for (int i = 0; i < 3; ++i) {
    const ScanReport report = pass_after(30s);
    EXPECT_EQ(report.watching, (std::vector<WatchReport>{{path_to_text(watch_dir_), "events", true},
                                                         {path_to_text(other), "events", false}}));
  }
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].remote_path, "lead/a.csv");
  std::vector<std::string> warned;
  for (const auto& event : logs_.events()) {
    if (event.level == log::Level::Warn) warned.push_back(event.message + " " + event.field("folder"));
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "folder is not watched: its remote prefix \"x\\\\ .\\\\y\" cannot be used: its part \" .\" is "
                        "empty once its trailing dots and spaces are removed " +
                        path_to_text(other)}));
}

TEST_F(ScanPassTest, ANameThatIsNotTextIsLeftWithOneWarning) {
  const fs::path bad = platform::host_is_windows() ? fs::path(std::wstring(L"\xD800.csv"))
                                                   : fs::path(std::string("\xFF.csv"));
  if (!platform::write_file(watch_dir_ / bad, "x") || !fs::exists(watch_dir_ / bad)) {
    GTEST_SKIP() << "the file system refuses such names";
  }
  write("good.csv", "y");
  pass_ok();
  pass_after(30s);
  pass_after(30s);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rel, "good.csv");
  auto warnings = logs_.starting("file name cannot be stored as text, skipped: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].message, "file name cannot be stored as text, skipped: " + path_to_text(watch_dir_ / bad));
}

// A hard link to one of the agent's own files is that file, wherever it is:
// the identities of the data folder's files are read at each pass, so a file
// the agent writes later (status.json after a heartbeat) is known too.
TEST_F(ScanPassTest, TheAgentsOwnFilesAreKnownByIdentityAsTheyAreAtEachPass) {
  testing::write_bytes(data_dir_ / "token.bin", "protected token");
  std::error_code ec;
  fs::create_hard_link(data_dir_ / "token.bin", watch_dir_ / "token-copy.csv", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  fs::create_hard_link(data_dir_ / "queue.sqlite", watch_dir_ / "queue-copy.csv", ec);
  ASSERT_FALSE(ec) << ec.message();
  write("result.csv", "sample,value\n");
  pass_ok();
  EXPECT_EQ(pass_after(30s).queued, 1u);

  testing::write_bytes(data_dir_ / "status.json", "{}");
  fs::create_hard_link(data_dir_ / "status.json", watch_dir_ / "status-copy.csv", ec);
  ASSERT_FALSE(ec) << ec.message();
  pass_after(1s);
  EXPECT_EQ(pass_after(30s).queued, 0u);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rel, "result.csv");
  for (const char* copy : {"token-copy.csv", "queue-copy.csv", "status-copy.csv"}) {
    EXPECT_FALSE(logs_.starting("scan: " + path_to_text(watch_dir_ / copy) + ": one of the agent's own files").empty())
        << copy;
  }
}

// Linux lets a name hold "\" and a tree grow deeper than a path may name.
// Neither kind of file goes up, and each is reported once, not at every pass.
TEST_F(ScanPassTest, PathsTheSystemCannotTakeAndPathsThatStepOutAreSkippedWithOneWarning) {
  if (platform::host_is_windows()) {
    GTEST_SKIP() << "Windows names hold no \"\\\", and Wine cannot make a path over Windows' limit (it hands each "
                    "call the whole Linux path, whose limit of 4096 bytes comes first)";
  }
  testing::DeepFolder deep(watch_dir_, 4096 - 60);
  const std::string long_name(100, 'f');
  deep.write("near.csv", "near");
  deep.write(long_name + ".csv", "too far");
  // Steps out, absolute or on a drive for a server that reads "\" as "/"
  // and trims trailing dots and spaces as Windows does.
  const char* stepping[] = {
      "x\\..\\..\\..\\escape.csv", "a\\.\\b.csv", "\\lead.csv", "C:\\win.csv", "Z:drive-relative.csv",
      "sp\\.. \\k.csv", "q\\...\\z.csv", "x\\", "a\\\\b.csv", " /blank-folder.csv",
  };
  for (const char* name : stepping) write(name, name);
  write("x\\..y.csv", "a name, not a step");
  write("lab\\run1.csv", "a folder for a server that reads \\ as /");
  write("trailing.csv ", "Windows would trim this name, but it stays a name of its own");
  for (int i = 0; i < 3; ++i) pass_after(30s);

  std::set<std::string> queued;
  for (const QueueItem& row : rows()) queued.insert(row.rel);
  const std::string deep_rel = path_to_text(deep.path()).substr(path_to_text(watch_dir_).size() + 1);
  EXPECT_EQ(queued, (std::set<std::string>{deep_rel + "/near.csv", "x\\..y.csv", "lab\\run1.csv", "trailing.csv "}));
  std::vector<std::string> expected = {"path is longer than the system allows, skipped: " +
                                       path_to_text(deep.path() / (long_name + ".csv"))};
  for (const char* name : stepping) {
    expected.push_back(
        "relative path has an empty part, a part of dots and spaces, or a drive when split at \"/\" and \"\\\", "
        "skipped: " +
        path_to_text(watch_dir_ / path_from_text(name)));
  }
  std::multiset<std::string> warned;
  for (const auto& event : logs_.events()) {
    if (event.level == log::Level::Warn) {
      warned.insert(event.message);
    }
  }
  EXPECT_EQ(warned, std::multiset<std::string>(expected.begin(), expected.end()));
  EXPECT_TRUE(logs_.starting("not readable yet").empty()) << logs_.starting("not readable yet")[0].message;
}

// A file replaced by a pipe between the walk and the read: an ordinary open
// of the pipe would wait for a writer, and the scan with it, for ever.
TEST_F(ScanPassTest, AFileReplacedByAPipeAfterTheWalkIsSkippedWithoutWaiting) {
  if (platform::host_is_windows()) GTEST_SKIP() << "Windows folders hold no pipes";
  const fs::path p = write("a.csv", "1,2,3\n");
  const fs::path aside = tmp_ / "aside.csv";
  pass_ok();
  on_clock_ = [&] {
    fs::rename(p, aside);
    ASSERT_FALSE(testing::make_not_a_file(p, testing::NotAFile::Fifo));
  };
  for (int round = 0; round < 2; ++round) {
    testing::PipeRescue rescue(p);
    EXPECT_EQ(pass_after(30s).queued, 0u);
    EXPECT_FALSE(rescue.finish()) << "the pass waited for a writer of the pipe";
    fs::remove(p);
    fs::rename(aside, p);  // back, unchanged: the same version
  }
  auto warnings = logs_.starting(path_to_text(p) + ": ");
  ASSERT_EQ(warnings.size(), 1u) << "once per file";
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].message, path_to_text(p) + ": not a regular file");
  EXPECT_EQ(warnings[0].field("file"), "a.csv");
  on_clock_ = nullptr;
  EXPECT_EQ(pass_after(30s).queued, 1u) << "a file again, it goes up";
}

// The WARN events of a file, by the start of their message.
std::vector<testing::LoggedEvent> warnings_about(const testing::LogCapture& logs, const fs::path& file) {
  std::vector<testing::LoggedEvent> out;
  for (auto& event : logs.starting(path_to_text(file) + " ")) {
    if (event.level == log::Level::Warn) out.push_back(std::move(event));
  }
  return out;
}

// A program that keeps a result file open holds it back, by design; after
// ten minutes of it the log says so, once. Tries are a settle time apart:
// here one a minute, the first refused one a settle time after the first
// sighting.
TEST_F(ScanPassTest, AFileHeldOpenForTenMinutesIsReportedOnceAndOneReleasedSoonerIsNot) {
  const fs::path held = write("held.csv", "partial data");
  const fs::path brief = write("brief.csv", "partial data");
  fs::create_directories(control_ / "held");
  fs::create_directories(control_ / "brief");
  testing::WriterProcess held_writer(held, control_ / "held");
  testing::WriterProcess brief_writer(brief, control_ / "brief");
  ASSERT_TRUE(held_writer.ok() && brief_writer.ok()) << "the writer processes did not start";
  pass_ok();
  pass_after(30s);  // the first refusal of both
  for (int minute = 1; minute <= 9; ++minute) {
    EXPECT_EQ(pass_after(60s).queued, minute == 5 ? 1u : 0u) << minute;
    if (minute == 4) {
      ASSERT_TRUE(brief_writer.release());
    }
  }
  EXPECT_EQ(pass_after(59s).queued, 0u);
  EXPECT_TRUE(warnings_about(logs_, held).empty()) << "9 min 59 s after the first refusal";
  pass_after(60s);
  pass_after(60s);
  pass_after(60s);
  auto warnings = warnings_about(logs_, held);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, path_to_text(held) +
                                     " has been open for writing by another program for 10 minutes; it goes up once "
                                     "that program closes it");
  EXPECT_EQ(warnings[0].field("file"), "held.csv");
  EXPECT_TRUE(warnings_about(logs_, brief).empty()) << "released after 4 minutes";

  ASSERT_TRUE(held_writer.release());
  EXPECT_EQ(pass_after(60s).queued, 1u);
  EXPECT_EQ(logs_.starting("queued").back().field("file"), "held.csv");
  EXPECT_EQ(warnings_about(logs_, held).size(), 1u);
}

// The same for a file that stays unreadable for a reason that is not worth a
// word at once (here it is moved away between each walk and the read).
TEST_F(ScanPassTest, AFileUnreadableForTenMinutesIsReportedOnce) {
  const fs::path p = write("a.csv", "1,2,3\n");
  const fs::path aside = tmp_ / "aside.csv";
  on_clock_ = [&] { fs::rename(p, aside); };
  const auto swapped_pass = [&](Clock::duration after) {
    const auto report = pass_after(after);
    fs::rename(aside, p);  // back, unchanged: the same version
    return report.queued;
  };
  swapped_pass(0s);
  swapped_pass(30s);  // the first refusal
  for (int minute = 1; minute <= 9; ++minute) swapped_pass(60s);
  swapped_pass(59s);
  EXPECT_TRUE(warnings_about(logs_, p).empty()) << "9 min 59 s after the first refusal";
  swapped_pass(60s);
  swapped_pass(60s);
  auto warnings = warnings_about(logs_, p);
  ASSERT_EQ(warnings.size(), 1u);
  // Not found is error 2 on both systems (ENOENT, ERROR_FILE_NOT_FOUND).
  EXPECT_EQ(warnings[0].message, path_to_text(p) + " has not been readable for 10 minutes (" +
                                     platform::os_error(2).message() +
                                     "); it goes up once it can be read");
  EXPECT_EQ(warnings[0].field("file"), "a.csv");
  on_clock_ = nullptr;
  EXPECT_EQ(pass_after(60s).queued, 1u);
}

// --- remembering which files the queue records -----------------------------------
//
// A pass remembers the files whose newest rows stood for them, and a later
// pass believes that memory instead of asking the store. That must never
// change a decision: the same files and the same row changes, scanned once by
// passes that remember and once by passes that forget before each pass (and
// so ask the store about every file), must queue the same files at the same
// passes and leave the same rows.

// One agent's view: a watched folder, a queue and the scan's state.
struct ScanWorld {
  explicit ScanWorld(bool remember) : remember(remember) {
    fs::create_directories(watch_dir);
    fs::create_directories(data_dir);
    store = std::move(open_queue_store(data_dir / "queue.sqlite").value());
    WatchConfig w;
    w.folder = watch_dir;
    config.watches.push_back(w);
  }

  std::uint64_t pass_after(Clock::duration after) {
    now += after;
    if (!remember) forget_recorded(state);
    auto report = scan_pass(state, config, *store, data_dir, [this] { return now; }, on_queued);
    EXPECT_TRUE(report) << report.error().message();
    return report ? report->queued : 0;
  }

  // The SHA-256 texts of the rows of `rel`, oldest first.
  std::vector<std::string> sha256s_of(const std::string& rel) {
    std::vector<std::string> out;
    auto rows = store->list_items(kAllStates, 10000).value();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->rel == rel) out.push_back(it->sha256);
    }
    return out;
  }

  std::int64_t newest_id(const std::string& rel) {
    auto rows = store->list_items(kAllStates, 10000).value();
    for (const QueueItem& row : rows) {
      if (row.rel == rel) return row.id;
    }
    ADD_FAILURE() << "no row for " << rel;
    return -1;
  }

  // The states of the file's rows, oldest first.
  std::vector<ItemState> states_of(const std::string& rel) {
    std::vector<ItemState> out;
    auto rows = store->list_items(kAllStates, 10000).value();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->rel == rel) out.push_back(it->state);
    }
    return out;
  }

  static constexpr ItemState kAllStates[] = {ItemState::Queued, ItemState::Done, ItemState::Failed, ItemState::Skipped,
                                             ItemState::Superseded};
  const bool remember;
  testing::TempDir tmp{"vi-scan-memory"};
  fs::path watch_dir = tmp / "watch";
  fs::path data_dir = tmp / "data";
  std::unique_ptr<QueueStore> store;
  AgentConfig config;
  ScanState state;
  Clock::time_point now = Clock::time_point{} + 1h;
  std::function<void()> on_queued;
};

// --- the file that was listed, and no other ---------------------------------------
//
// Between the walk and the open, a user who may write into the watched folder
// swaps the settled file, or a folder on its way, for something else with
// the same size and modification time: a link to a file that only the
// agent's account can read, another file, another folder. The swap is made
// at a known point: the older file of two is queued first, and the hook that
// announces its row makes the swap before the pass reaches the newer one.

struct Swap {
  const char* what;
  const char* rel;  // the newer file, swapped
  // Makes the swap; none when made, else why it cannot be made here.
  std::function<std::optional<std::string>(ScanWorld&, const fs::path& outside)> swap;
  // Puts the original back.
  std::function<void(ScanWorld&, const fs::path& outside)> restore;
};

// Gives `p` the modification time `when` (whole seconds, which every file
// system keeps exactly).
void set_time(const fs::path& p, fs::file_time_type when) { fs::last_write_time(p, when); }

std::vector<Swap> swaps() {
  const auto move = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
  return {
      {"the file, for a link to a file outside", "new.csv",
       [move](ScanWorld& w, const fs::path& outside) {
         move(w.watch_dir / "new.csv", outside / "aside.csv");
         return testing::make_file_link(w.watch_dir / "new.csv", outside / "secret.csv");
       },
       [move](ScanWorld& w, const fs::path& outside) {
         fs::remove(w.watch_dir / "new.csv");
         move(outside / "aside.csv", w.watch_dir / "new.csv");
       }},
      {"the file, for another file renamed over it", "new.csv",
       [move](ScanWorld& w, const fs::path& outside) {
         move(w.watch_dir / "new.csv", outside / "aside.csv");
         move(outside / "secret.csv", w.watch_dir / "new.csv");
         return std::nullopt;
       },
       [move](ScanWorld& w, const fs::path& outside) {
         move(w.watch_dir / "new.csv", outside / "secret.csv");
         move(outside / "aside.csv", w.watch_dir / "new.csv");
       }},
      {"a folder on the way, for another folder renamed over it", "sub/new.csv",
       [move](ScanWorld& w, const fs::path& outside) {
         move(w.watch_dir / "sub", outside / "sub-aside");
         move(outside / "folder", w.watch_dir / "sub");
         return std::nullopt;
       },
       [move](ScanWorld& w, const fs::path& outside) {
         move(w.watch_dir / "sub", outside / "folder");
         move(outside / "sub-aside", w.watch_dir / "sub");
       }},
      {"a folder on the way, for a link (a junction) to a folder outside", "sub/new.csv",
       [move](ScanWorld& w, const fs::path& outside) {
         move(w.watch_dir / "sub", outside / "sub-aside");
         auto why = testing::make_folder_link(w.watch_dir / "sub", outside / "folder");
         if (why) move(outside / "sub-aside", w.watch_dir / "sub");
         return why;
       },
       [move](ScanWorld& w, const fs::path& outside) {
         fs::remove(w.watch_dir / "sub");
         move(outside / "sub-aside", w.watch_dir / "sub");
       }},
  };
}

TEST(ScanPassSwaps, AFileSwappedAfterTheWalkIsNotReadAndIsTakenOnceItIsBack) {
  const std::string original = "1,2,3\n4,5,6\n";
  const std::string secret = "token=SECRET";  // the same size
  ASSERT_EQ(original.size(), secret.size());
  const auto older = fs::file_time_type::clock::now() - 1h;
  const auto newer = older + 10min;
  for (const Swap& c : swaps()) {
    SCOPED_TRACE(c.what);
    ScanWorld w(true);
    testing::TempDir outside("vi-scan-outside");
    const fs::path victim = w.watch_dir / path_from_text(c.rel);
    fs::create_directories(victim.parent_path());
    fs::create_directories(outside / "folder");
    testing::write_bytes(w.watch_dir / "old.csv", "older");
    set_time(w.watch_dir / "old.csv", older);
    testing::write_bytes(victim, original);
    set_time(victim, newer);
    // What the swap brings in: the same size and time, other bytes.
    for (const fs::path& decoy : {outside / "secret.csv", outside / "folder" / "new.csv"}) {
      testing::write_bytes(decoy, secret);
      set_time(decoy, newer);
    }

    std::optional<std::string> cannot;
    bool swapped = false;
    w.on_queued = [&] {
      if (swapped) return;
      swapped = true;
      cannot = c.swap(w, outside.path());
    };
    testing::LogCapture logs;
    w.pass_after(0s);
    const std::uint64_t queued = w.pass_after(30s);
    w.on_queued = nullptr;
    ASSERT_TRUE(swapped);
    if (cannot) {
      std::cout << "left out: " << c.what << ": " << *cannot << "\n";
      continue;
    }
    EXPECT_EQ(queued, 1u) << "the older file only";
    EXPECT_EQ(w.states_of("old.csv"), (std::vector<ItemState>{ItemState::Queued}));
    EXPECT_TRUE(w.states_of(c.rel).empty()) << "the swapped file was queued";
    for (const auto& event : logs.starting("queued")) EXPECT_NE(event.field("sha256"), sha256_hex(secret));

    c.restore(w, outside.path());
    EXPECT_EQ(w.pass_after(30s), 1u) << "the file is back: taken a settle time after the swap";
    EXPECT_EQ(w.sha256s_of(c.rel), (std::vector<std::string>{sha256_hex(original)}));
  }
}

// Names that end in a dot or a space, with a twin that differs only by them
// and without one, files and folders: Windows' ordinary paths drop those
// dots and spaces, so each must be listed, hashed and sent by its own name,
// with its own bytes.
TEST(ScanPassNames, NamesEndingInADotOrASpaceAreReadAndSentAsTheyAre) {
  testing::UploadEnv env;
  const struct {
    const char* rel;
    const char* bytes;
  } files[] = {
      {"dot/report.csv", "11 bytes.."},   {"dot/report.csv.", "the real 23 bytes here."},
      {"name.csv ", "trailing space"},    {"t/in.csv", "in t"},
      {"t./in.csv", "in the folder t-dot"}, {"t./only.csv", "only in t-dot"},
  };
  for (const char* folder : {"dot", "t", "t."}) {
    ASSERT_TRUE(platform::create_directories(testing::verbatim(env.watch / folder))) << folder;
  }
  for (const auto& f : files) testing::write_bytes(testing::verbatim(env.watch / path_from_text(f.rel)), f.bytes);

  AgentConfig config;
  WatchConfig watch;
  watch.folder = env.watch;
  config.watches.push_back(watch);
  ScanState state;
  Clock::time_point now = Clock::time_point{} + 1h;
  const auto pass = [&] {
    auto report = scan_pass(state, config, *env.store, env.root / "data", [&] { return now; });
    EXPECT_TRUE(report) << report.error().message();
    now += 30s;
  };
  pass();
  pass();
  const ItemState queued[] = {ItemState::Queued};
  const std::vector<QueueItem> rows = env.store->list_items(queued, 100).value();
  std::map<std::string, std::string> sha256_by_rel;
  for (const QueueItem& row : rows) sha256_by_rel[row.rel] = row.sha256;
  std::map<std::string, std::string> expected;
  for (const auto& f : files) expected[f.rel] = sha256_hex(f.bytes);
  EXPECT_EQ(sha256_by_rel, expected);

  for (const QueueItem& row : rows) {
    const UploadOutcome o = upload_item(env.api, *env.store, row, EffectiveLimits{std::nullopt, 1000}, {});
    EXPECT_TRUE(std::holds_alternative<outcome::Stored>(o)) << row.rel << ": " << testing::describe(o);
  }
  for (const auto& f : files) {
    auto stored = env.server.stored(f.rel);
    ASSERT_TRUE(stored) << f.rel;
    EXPECT_EQ(stored->bytes, f.bytes) << f.rel;
  }
}

// A link that is there before the walk is never listed, so never read.
TEST(ScanPassSwaps, ALinkMadeBeforeTheWalkStaysSkipped) {
  ScanWorld w(true);
  testing::TempDir outside("vi-scan-outside");
  fs::create_directories(outside / "folder");
  testing::write_bytes(outside / "secret.csv", "secret");
  testing::write_bytes(outside / "folder" / "in.csv", "secret");
  auto file_link = testing::make_file_link(w.watch_dir / "link.csv", outside / "secret.csv");
  auto folder_link = testing::make_folder_link(w.watch_dir / "linked", outside / "folder");
  if (file_link && folder_link) GTEST_SKIP() << "no links here: " << *file_link << "; " << *folder_link;
  testing::write_bytes(w.watch_dir / "real.csv", "real");
  w.pass_after(0s);
  EXPECT_EQ(w.pass_after(30s), 1u);
  EXPECT_EQ(w.pass_after(30s), 0u);
  EXPECT_EQ(w.states_of("real.csv"), (std::vector<ItemState>{ItemState::Queued}));
  EXPECT_TRUE(w.states_of("link.csv").empty());
  EXPECT_TRUE(w.states_of("linked/in.csv").empty());
}

// What happens to a file's row after a pass has remembered the file as
// recorded, by the passes that follow (the first follows 1 s later, the rest
// 30 s apart, the settle time). `at` is called before each of those passes
// with its number from 0 and may change the row or the file.
struct RowStory {
  const char* rel;
  std::function<void(ScanWorld&, int at)> change;
  std::vector<ItemState> rows;  // the file's rows at the end, oldest first
};

// The queue retry command: a connection of its own (another process), which
// notes nothing in the agent's store.
void retry_from_outside(ScanWorld& w, std::int64_t id) {
  auto other = open_queue_store(w.data_dir / "queue.sqlite");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ((*other)->retry_failed(std::vector<std::int64_t>{id}).value_or(0), 1u);
}

std::vector<RowStory> row_stories() {
  const auto at_first = [](auto act) {
    return [act](ScanWorld& w, int at) {
      if (at == 0) act(w);
    };
  };
  const auto row = [](ScanWorld& w, const char* rel) { return w.newest_id(rel); };
  return {
      {"done.csv", at_first([row](ScanWorld& w) { ASSERT_TRUE(w.store->mark_done(row(w, "done.csv"), "v1", {})); }),
       {ItemState::Done}},
      {"failed.csv",
       at_first([row](ScanWorld& w) {
         ASSERT_TRUE(w.store->set_item_state(row(w, "failed.csv"), ItemState::Failed, "refused: too large"));
       }),
       {ItemState::Failed}},
      // The server found the bytes sent did not match: the file is unchanged,
      // its size and time too, and it must be sent again.
      {"superseded.csv",
       at_first([row](ScanWorld& w) {
         ASSERT_TRUE(w.store->set_item_state(row(w, "superseded.csv"), ItemState::Superseded, "checksum mismatch"));
       }),
       {ItemState::Superseded, ItemState::Queued}},
      // Uploaded, then touched without a change: a newer row, skipped for its
      // contents, stands for the file from then on.
      {"same.csv",
       [row](ScanWorld& w, int at) {
         if (at == 0) {
           ASSERT_TRUE(w.store->mark_done(row(w, "same.csv"), "v1", {}));
           const fs::path p = w.watch_dir / "same.csv";
           fs::last_write_time(p, fs::last_write_time(p) + 10s);
         }
       },
       {ItemState::Done, ItemState::Skipped}},
      // The worker did not find it (a share briefly offline); it is back.
      {"vanished.csv",
       at_first([row](ScanWorld& w) {
         ASSERT_TRUE(w.store->set_item_state(row(w, "vanished.csv"), ItemState::Skipped, kVanished));
       }),
       {ItemState::Skipped, ItemState::Queued}},
      // Refused, put back by the queue retry command, then uploaded.
      {"retried.csv",
       [row](ScanWorld& w, int at) {
         const std::int64_t id = row(w, "retried.csv");
         if (at == 0) {
           ASSERT_TRUE(w.store->set_item_state(id, ItemState::Failed, "refused: paused"));
         } else if (at == 1) {
           retry_from_outside(w, id);
         } else if (at == 2) {
           ASSERT_TRUE(w.store->mark_done(id, "v1", {}));
         }
       },
       {ItemState::Done}},
      // A row changed by another process, which the agent's store cannot
      // note: no command does this today, a hand-made repair might.
      {"outside.csv",
       at_first([row](ScanWorld& w) {
         auto other = open_queue_store(w.data_dir / "queue.sqlite");
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE((*other)->set_item_state(row(w, "outside.csv"), ItemState::Superseded, "changed by hand"));
       }),
       {ItemState::Superseded, ItemState::Queued}},
      // The same change made again after the file was queued anew.
      {"twice.csv",
       [row](ScanWorld& w, int at) {
         if (at == 0 || at == 3) {
           ASSERT_TRUE(w.store->set_item_state(row(w, "twice.csv"), ItemState::Superseded, "checksum mismatch"));
         }
       },
       {ItemState::Superseded, ItemState::Superseded, ItemState::Queued}},
  };
}

// Each story in worlds of its own: a write of another process makes every
// memory be forgotten, which would hide what the other stories test.
TEST(RememberedRows, EveryRowChangeLeadsToTheDecisionsOfAStoreAskedEachTime) {
  constexpr int kPasses = 7;
  for (const RowStory& story : row_stories()) {
    // Files queued per pass, by each world.
    std::vector<std::uint64_t> queued[2];
    std::unique_ptr<ScanWorld> worlds[2] = {std::make_unique<ScanWorld>(true), std::make_unique<ScanWorld>(false)};
    for (int k = 0; k < 2; ++k) {
      ScanWorld& w = *worlds[k];
      testing::write_bytes(w.watch_dir / story.rel, story.rel);
      testing::write_bytes(w.watch_dir / "bystander.csv", "unchanged");
      w.pass_after(0s);
      ASSERT_EQ(w.pass_after(30s), 2u) << story.rel;
      w.pass_after(1s);  // both recorded as queued, and remembered so
      if (w.remember) {
        ASSERT_EQ(w.state.recorded.at(0).files.size(), 2u) << story.rel;
      }
      for (int at = 0; at < kPasses; ++at) {
        story.change(w, at);
        queued[k].push_back(w.pass_after(at == 0 ? 1s : 30s));
      }
    }
    EXPECT_EQ(queued[0], queued[1]) << story.rel << ": files queued per pass, remembering and asking each time";
    EXPECT_EQ(worlds[0]->states_of(story.rel), story.rows) << story.rel << ", remembering";
    EXPECT_EQ(worlds[1]->states_of(story.rel), story.rows) << story.rel << ", asking each time";
    EXPECT_EQ(worlds[0]->states_of("bystander.csv"), std::vector<ItemState>{ItemState::Queued}) << story.rel;
  }
}

// What the last pass remembered is believed only for the same watch at the
// same position: a lost note (taken here by the test) is then not noticed,
// but a watch edited in any way starts afresh and asks the store.
TEST(RememberedRows, BelievedOnlyForTheWatchTheyWereRecordedFor) {
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> edit;
    bool believed;
  } cases[] = {
      {"unchanged", [](AgentConfig&) {}, true},
      {"another global setting", [](AgentConfig& c) { c.rescan_secs = 120; }, true},
      {"its own settle time", [](AgentConfig& c) { c.watches[0].settle_secs = 30; }, false},
      {"an exclude pattern", [](AgentConfig& c) { c.watches[0].exclude = {"*.bak"}; }, false},
      {"its remote prefix", [](AgentConfig& c) { c.watches[0].remote_prefix = "lab"; }, false},
      // Moved to the second position, behind a folder that holds a file of
      // the same name.
      {"its position",
       [](AgentConfig& c) {
         WatchConfig elsewhere = c.watches[0];
         elsewhere.folder = c.watches[0].folder.parent_path() / "elsewhere";
         fs::create_directories(elsewhere.folder);
         testing::write_bytes(elsewhere.folder / "a.csv", "a");
         c.watches.insert(c.watches.begin(), elsewhere);
       },
       false},
  };
  for (const Case& c : cases) {
    ScanWorld w(true);
    testing::write_bytes(w.watch_dir / "a.csv", "a");
    w.pass_after(0s);
    ASSERT_EQ(w.pass_after(30s), 1u);
    w.pass_after(1s);
    ASSERT_TRUE(w.store->set_item_state(w.newest_id("a.csv"), ItemState::Superseded, "checksum mismatch"));
    RowChanges lost;
    w.store->take_row_changes(lost);
    ASSERT_FALSE(lost.files.empty());
    c.edit(w.config);
    w.pass_after(1s);
    for (std::size_t i = 0; i < w.config.watches.size(); ++i) {
      EXPECT_EQ(w.state.settle.contains(std::to_string(i) + ":a.csv"), !c.believed) << c.name << ", position " << i;
    }
  }
}

// A store error ends the pass; what the pass remembered before may not be
// what the store holds, so all of it is forgotten.
TEST(RememberedRows, AStoreErrorForgetsEverything) {
  ScanWorld w(true);
  const fs::path second = w.tmp / "second";
  fs::create_directories(second);
  testing::write_bytes(w.watch_dir / "a.csv", "a");
  testing::write_bytes(second / "b.csv", "b");
  WatchConfig other;
  other.folder = second;
  w.config.watches.push_back(other);
  w.pass_after(0s);
  ASSERT_EQ(w.pass_after(30s), 2u);
  w.pass_after(1s);
  ASSERT_EQ(w.state.recorded.at(0).files.size(), 1u);
  ASSERT_EQ(testing::plant_unreadable_row(w.data_dir / "queue.sqlite", path_to_text(second), "b.csv"), "");
  testing::write_bytes(second / "b.csv", "bb");  // changed: it must be looked up
  w.now += 1s;
  ASSERT_FALSE(scan_pass(w.state, w.config, *w.store, w.data_dir, [&] { return w.now; }));
  EXPECT_TRUE(w.state.recorded.at(0).files.empty());
  EXPECT_TRUE(w.state.recorded.at(1).files.empty());
}

// What the open file's identity says of it, against what the walk listed:
// a file whose identity cannot be read is not taken for the one listed.
TEST(OpenedRefusal, ByTheIdentityOfTheOpenFile) {
  const platform::FileId listed{7, 42};
  const auto info = [](std::optional<platform::FileId> id) {
    platform::FileInfo i;
    i.id = id;
    return Result<platform::FileInfo>(i);
  };
  const Result<platform::FileInfo> unreadable = fail(Error("the identity cannot be read"));
  struct Case {
    const char* what;
    Result<platform::FileInfo> info;
    std::optional<platform::FileId> listed;
    std::optional<Refusal> why;
  };
  const Case cases[] = {
      {"the file listed", info(listed), listed, std::nullopt},
      {"another file", info(platform::FileId{7, 43}), listed, Refusal::Moved},
      {"no identity now", info(std::nullopt), listed, Refusal::Moved},
      {"none listed", info(platform::FileId{7, 43}), std::nullopt, std::nullopt},
      {"identity unreadable", unreadable, listed, Refusal::Unreadable},
      {"identity unreadable, none listed", unreadable, std::nullopt, Refusal::Unreadable},
  };
  for (const Case& c : cases) {
    const std::optional<Refused> refused = opened_refusal(c.info, c.listed);
    EXPECT_EQ(refused ? std::optional(refused->why) : std::nullopt, c.why) << c.what;
  }
}

TEST(SettleCheck, FirstSightingsChangesAndEquality) {
  ScanState state;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(settle_check(state, "0:a", 1, 10, t0, 5s));
  EXPECT_FALSE(settle_check(state, "0:a", 1, 10, t0 + 4s, 5s));
  EXPECT_TRUE(settle_check(state, "0:a", 1, 10, t0 + 5s, 5s));
  EXPECT_FALSE(settle_check(state, "0:a", 2, 10, t0 + 6s, 5s)) << "a new size";
  EXPECT_FALSE(settle_check(state, "0:a", 2, 11, t0 + 20s, 5s)) << "a new time";
  EXPECT_TRUE(settle_check(state, "0:a", 2, 11, t0 + 25s, 5s));
  EXPECT_FALSE(settle_check(state, "0:a", 2, 11, t0, 5s)) << "a clock before the sighting counts as no time";
}

TEST(ForgetUnseen, OnlyTheEntriesOfOnePosition) {
  ScanState state;
  for (const char* key : {"1:a", "1:b", "10:a", "2:a"}) state.settle[key] = SettleEntry{};
  forget_unseen(state, "1:", {"1:a"});
  EXPECT_TRUE(state.settle.contains("1:a"));
  EXPECT_FALSE(state.settle.contains("1:b"));
  EXPECT_TRUE(state.settle.contains("10:a"));
  EXPECT_TRUE(state.settle.contains("2:a"));
}

TEST(RemotePathFor, Table) {
  struct Case {
    std::optional<std::string> prefix;
    const char* expected;
  } cases[] = {
      {std::nullopt, "run1/a.csv"},
      {"", "run1/a.csv"},
      {"/", "run1/a.csv"},
      {"/\\/\\", "run1/a.csv"},
      {"\\a\\b\\", "a/b/run1/a.csv"},
      {"\\Lab 2\\HPLC\\", "Lab 2/HPLC/run1/a.csv"},
      {"lab//x", "lab//x/run1/a.csv"},
      {"lab", "lab/run1/a.csv"},
  };
  for (const auto& c : cases) {
    WatchConfig w;
    w.remote_prefix = c.prefix;
    EXPECT_EQ(remote_path_for(w, "run1/a.csv"), c.expected) << c.prefix.value_or("(none)");
  }
}

// --- a file the agent's account may not read -------------------------------------
//
// Root reads every file, so as root the scenario runs in a second process as
// an account without privileges.

void unreadable_file_warns_once() {
  testing::TempDir tmp("vi-scan-unreadable");
  fs::create_directories(tmp / "watch");
  fs::create_directories(tmp / "data");
  testing::write_bytes(tmp / "watch" / "secret.csv", "x");
  fs::permissions(tmp / "watch" / "secret.csv", fs::perms::none);
  auto store = open_queue_store(tmp / "data" / "queue.sqlite");
  ASSERT_TRUE(store) << store.error().message();
  AgentConfig config;
  config.watches.push_back(WatchConfig{});
  config.watches[0].folder = tmp / "watch";
  ScanState state;
  Clock::time_point now = Clock::time_point{} + 1h;
  testing::LogCapture logs;
  for (int i = 0; i < 4; ++i, now += 30s) {
    auto report = scan_pass(state, config, **store, tmp / "data", [&] { return now; });
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->queued, 0u);
  }
  auto tries = logs.starting("not readable yet: ");
  ASSERT_EQ(tries.size(), 3u) << "three passes after the first sighting tried it";
  EXPECT_EQ(tries[0].level, log::Level::Warn);
  EXPECT_EQ(tries[0].field("file"), "secret.csv");
  EXPECT_EQ(tries[1].level, log::Level::Debug);
  EXPECT_EQ(tries[2].level, log::Level::Debug);
}

VI_HELPER_PROCESS(ScanUnreadableChild) {
  ASSERT_TRUE(platform::become_user("nobody"));
  unreadable_file_warns_once();
}

TEST(ScanPassUnreadable, AccessDeniedWarnsOncePerFile) {
  if (platform::host_is_windows()) GTEST_SKIP() << "file permissions cannot be set from a test here";
  if (!platform::running_as_superuser()) {
    unreadable_file_warns_once();
    return;
  }
  auto child = testing::spawn_helper_process("ScanUnreadableChild", {});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

}  // namespace
}  // namespace vi
