// The settings file read again while a life runs.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "agent/life_test_fixture.h"

namespace vi::life_test {
namespace {

// --- reloads ------------------------------------------------------------------------

class Reload : public AgentLife {
 protected:
  void SetUp() override {
    config.watches = {watch_of(watch_dir)};
    ready();
    start();
    ASSERT_TRUE(running());
    // The life's own first look at the file is behind us.
    ASSERT_TRUE(wait_ticks(2));
    logs.clear();
  }
};

TEST_F(Reload, IdenticalRewriteIsReadAgainQuietly) {
  std::shared_ptr<AgentShared> shared = life();
  {
    std::unique_lock lock(shared->config_mutex);
    shared->config.rescan_secs = 12345;  // only a reload puts the file's value back
  }
  write_config(*stored_config());
  ASSERT_TRUE(eventually([&] { return shared->config_copy().rescan_secs == 1; })) << "read again";
  ASSERT_TRUE(wait_ticks(3));
  for (const auto& event : logs.events()) {
    EXPECT_LT(event.level, log::Level::Info) << event.message;
  }
  EXPECT_EQ(notifiers.made(), 1) << "the watchers stay";
  stop_ok();
}

TEST_F(Reload, DeletedFileGivesTheDefaultsWithTheInstrumentKept) {
  remove_file(config_file());
  ASSERT_TRUE(eventually([&] { return logged("folder list changed") == 1; }));
  auto changed = logs.starting("folder list changed");
  EXPECT_EQ(changed[0].level, log::Level::Info);
  EXPECT_EQ(changed[0].field("folders"), "0");
  EXPECT_TRUE(eventually([&] { return notifiers.live().empty(); })) << "the watchers stopped";
  const AgentConfig now = life()->config_copy();
  EXPECT_TRUE(now.watches.empty());
  EXPECT_EQ(now.rescan_secs, 60u) << "the defaults";
  ASSERT_TRUE(now.instrument);
  EXPECT_EQ(now.instrument->name, "HPLC");
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(logged("folder list changed"), 1u) << "once";
  stop_ok();
}

TEST_F(Reload, DamagedFileWarnsOncePerChangeAndKeepsTheSettings) {
  put_file(config_file(), "{ damaged", unique_mtime());
  ASSERT_TRUE(eventually([&] { return logged("settings file changed but cannot be read: ") == 1; }));
  auto warned = logs.starting("settings file changed but cannot be read: ");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].message, "settings file changed but cannot be read: " + path_to_text(config_file()) +
                                   " is not valid settings JSON: key must be a string at line 1 column 3");
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(logged("settings file changed but cannot be read: "), 1u) << "not every tick";
  EXPECT_EQ(life()->config_copy().watches.size(), 1u) << "the settings in force stay";

  put_file(config_file(), R"({"poll_secs": 0})", unique_mtime());
  ASSERT_TRUE(eventually([&] { return logged("settings file changed but cannot be read: ") == 2; }));
  EXPECT_EQ(logs.starting("settings file changed but cannot be read: ")[1].message,
            "settings file changed but cannot be read: " + path_to_text(config_file()) +
                ": settle, rescan, poll and heartbeat intervals must be at least 1 second");

  // A file that was read and refused is not read again until its time
  // changes: good settings under the same time stay unseen.
  const std::int64_t same = *mtime_of(config_file());
  AgentConfig two = config;
  two.watches.push_back(watch_of(root / "second"));
  put_file(config_file(), *config_text(two), same);
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(life()->config_copy().watches.size(), 1u);
  EXPECT_EQ(logged("folder list changed"), 0u);
  stop_ok();
}

TEST_F(Reload, FileWithoutInstrumentKeepsTheSettingsInForce) {
  server.set_instrument({{"id", 8}, {"name", "taken over"}});
  ASSERT_TRUE(eventually([&] { return life()->config_copy().instrument->name == "taken over"; }))
      << "the heartbeat takes the server's settings over";
  AgentConfig without = config;
  without.instrument.reset();
  without.settle_secs = 9;
  write_config(without);
  ASSERT_TRUE(eventually([&] { return life()->config_copy().settle_secs == 9; }));
  const AgentConfig now = life()->config_copy();
  ASSERT_TRUE(now.instrument);
  EXPECT_EQ(now.instrument->name, "taken over");
  EXPECT_EQ(now.instrument->id, json::Value(8));
  stop_ok();
}

TEST_F(Reload, ChangedWatchesRestartTheWatchers) {
  const fs::path second = root / "second";
  fs::create_directories(second);
  AgentConfig two = config;
  two.watches.push_back(watch_of(second));
  write_config(two);
  ASSERT_TRUE(eventually([&] { return logged("folder list changed") == 1; }));
  EXPECT_EQ(logs.starting("folder list changed")[0].field("folders"), "2");
  std::vector<std::string> want = {path_to_text(second), path_to_text(watch_dir)};
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(eventually([&] { return notifiers.live() == want; })) << "new watchers, the old ones gone";
  EXPECT_EQ(notifiers.made(), 3);
  EXPECT_EQ(life()->config_copy().watches.size(), 2u);

  // Only the patterns change: the plan is the same, the watchers stay.
  two.watches[1].include = {"*.csv"};
  write_config(two);
  ASSERT_TRUE(eventually([&] { return life()->config_copy().watches[1].include.size() == 1; }));
  ASSERT_TRUE(wait_ticks(2));
  EXPECT_EQ(logged("folder list changed"), 1u);
  EXPECT_EQ(notifiers.made(), 3);

  // A file in the new folder reaches the server.
  testing::write_bytes(second / "new.csv", "x");
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  stop_ok();
}

// Without timed rescans (an endless interval), only the reload itself can
// make the scan see files that were in a folder before it was added: a new
// watcher reports later changes only.
class ReloadWithoutRescans : public AgentLife {
 protected:
  void SetUp() override {
    config.rescan_secs = kEndless;
    config.watches = {watch_of(watch_dir)};
    arrange();
    options.scan.after_pass = [this](const Result<ScanReport>&) { passes.fetch_add(1); };
    ready();
    start();
    ASSERT_TRUE(running());
    ASSERT_TRUE(eventually([&] { return passes.load() >= 1; })) << "the life's first pass";
  }
  // What a test adds to the settings and the watched folder before the start.
  virtual void arrange() {}

  std::atomic<int> passes{0};
};

TEST_F(ReloadWithoutRescans, FilesAlreadyInAnAddedFolderGoUp) {
  const fs::path second = root / "second";
  fs::create_directories(second / "run 1");
  testing::write_bytes(second / "run 1" / "before.csv", "exported before the folder was added");
  AgentConfig two = config;
  two.watches.push_back(watch_of(second));
  write_config(two);
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  stop_ok();
}

// A change of one watch that leaves the folder list as it was (patterns,
// settle time, remote prefix, a mode that serves the folder as before) wakes
// the scan as a change of the list does. Without timed rescans, nothing else
// would: a file that a new include lets in would wait for ever.
class ReloadOfOneWatch : public ReloadWithoutRescans {
 protected:
  void arrange() override {
    config.poll_secs = kEndless;
    config.watches[0].include = {"*.csv"};
    testing::write_bytes(watch_dir / "later.txt", "let in by a new pattern");
  }
};

TEST_F(ReloadOfOneWatch, EveryChangeOfAWatchWakesTheScan) {
  const std::pair<const char*, std::function<void(WatchConfig&)>> changes[] = {
      {"exclude patterns", [](WatchConfig& w) { w.exclude = {"*.bak"}; }},
      {"settle time", [](WatchConfig& w) { w.settle_secs = 2; }},
      {"remote prefix", [](WatchConfig& w) { w.remote_prefix = "lab"; }},
      {"mode, served as before", [](WatchConfig& w) { w.mode = WatchMode::Events; }},
      {"include patterns", [](WatchConfig& w) { w.include.push_back("*.txt"); }},
  };
  AgentConfig changed = config;
  for (const auto& [what, change] : changes) {
    const int before = passes.load();
    change(changed.watches[0]);
    write_config(changed);
    EXPECT_TRUE(eventually([&] { return passes.load() > before; })) << what;
  }
  // The file that the new include lets in goes up, under the new prefix.
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  EXPECT_EQ(server.stored_paths(), std::vector<std::string>{"lab/later.txt"});
  EXPECT_EQ(logged("folder list changed"), 0u);
  stop_ok();
}

// config.json that cannot be read (here: a link to a folder) is read again at
// every tick, with one warning per change of its time, until it can be read.
TEST_F(Reload, UnreadableFileIsReadAgainAtTheNextTick) {
  const fs::path folder = root / "a-folder";
  fs::create_directories(folder);
  const fs::path link = root / "link";
  std::error_code error;
  fs::create_directory_symlink(folder, link, error);
  if (error || !fs::is_directory(link)) GTEST_SKIP() << "no symbolic links here: " << error.message();
  const std::int64_t when = unique_mtime();
  set_mtime(folder, when);
  fs::rename(link, config_file());
  ASSERT_EQ(mtime_of(config_file()), when);

  ASSERT_TRUE(eventually([&] { return logged("settings file changed but cannot be read: ") == 1; }));
  EXPECT_EQ(logs.starting("settings file changed but cannot be read: ")[0].message,
            "settings file changed but cannot be read: read " + path_to_text(config_file()) + ": not a regular file");
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(logged("settings file changed but cannot be read: "), 1u) << "once for this time";

  // Readable now, under the same time.
  const fs::path second = root / "second";
  fs::create_directories(second);
  AgentConfig two = config;
  two.watches.push_back(watch_of(second));
  put_file(config_file(), *config_text(two), when);
  ASSERT_EQ(mtime_of(config_file()), when);
  ASSERT_TRUE(eventually([&] { return logged("folder list changed") == 1; }));
  EXPECT_EQ(life()->config_copy().watches.size(), 2u);
  EXPECT_EQ(logged("settings file changed but cannot be read: "), 1u);
  stop_ok();
}

}  // namespace
}  // namespace vi::life_test
