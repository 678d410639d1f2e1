/*
 * Tests how watches are resolved and started. effective_mode keeps an explicit mode and resolves
 * Auto to Poll only for network folder text on Windows. watch_plan compares watches by folder,
 * mode, recursion and order. start_watchers asks a notifier factory for one notifier per Events
 * watch and turns each successful event into one channel message. Watches that cannot start are
 * logged and leave the rest running, and a real temporary folder checks that file and subfolder
 * changes reach the channel.
 */
#include "agent/watch.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Leaves include, exclude, settle time and prefix at their defaults, so the plan tests can change
// just one field against a plain watch.
WatchConfig watch_of(const fs::path& folder, WatchMode mode = WatchMode::Auto, bool recursive = true) {
  WatchConfig w;
  w.folder = folder;
  w.mode = mode;
  w.recursive = recursive;
  return w;
}

// On Windows the table expects the UNC, "//" and device-UNC forms to poll, while the lowercase
// "unc" verbatim form, a drive path and a relative name get events.
TEST(EffectiveMode, NetworkFormsOfAutoWatches) {
  struct Case {
    const char* folder;
    WatchMode on_windows;
  } cases[] = {
      {"\\\\server\\share\\export", WatchMode::Poll},
      {"//server/share", WatchMode::Poll},
      {"\\\\?\\UNC\\server\\share\\export", WatchMode::Poll},
      {"\\\\?\\unc\\server\\share", WatchMode::Events},
      {"\\\\?\\C:\\export", WatchMode::Events},
      // The device form of a local drive's folder is that folder.
      {"\\\\.\\C:\\export", WatchMode::Events},
      {"\\\\.\\UNC\\server\\share", WatchMode::Poll},
      {"export", WatchMode::Events},
  };
  for (const auto& c : cases) {
    // On Linux none of these is a network path by its text.
    const WatchMode expected = platform::host_is_windows() ? c.on_windows : WatchMode::Events;
    EXPECT_EQ(effective_mode(watch_of(path_from_text(c.folder))), expected) << c.folder;
    // An explicit Events or Poll is handed back for every folder, network or not.
    EXPECT_EQ(effective_mode(watch_of(path_from_text(c.folder), WatchMode::Events)), WatchMode::Events);
    EXPECT_EQ(effective_mode(watch_of(path_from_text(c.folder), WatchMode::Poll)), WatchMode::Poll);
  }
}

// A fresh temporary folder is local, so Auto resolves to Events on either platform.
TEST(EffectiveMode, ALocalFolderIsServedByEvents) {
  testing::TempDir tmp("vi-watch-test");
  EXPECT_FALSE(is_network_path(tmp.path()));
  EXPECT_EQ(effective_mode(watch_of(tmp.path())), WatchMode::Events);
}

TEST(WatchPlan, EqualityFollowsThePlatformsPathRules) {
  const bool windows = platform::host_is_windows();
  const fs::path a = path_from_text(windows ? "C:\\Export" : "/data/export");
  const fs::path a_respelled = path_from_text(windows ? "c:/Export/" : "/data//export/");
  const fs::path a_upper = path_from_text(windows ? "C:\\EXPORT" : "/data/EXPORT");
  const fs::path b = path_from_text(windows ? "D:\\Other" : "/data/other");
  auto plan = [](std::vector<WatchConfig> watches) { return watch_plan(watches); };

  const WatchPlan base = plan({watch_of(a), watch_of(b)});
  // A respelling with a different drive-letter case, other separators, a doubled separator or a
  // trailing one must compare equal.
  EXPECT_EQ(base, plan({watch_of(a_respelled), watch_of(b)}));
  // A different case in a folder component makes the plans unequal, even on Windows.
  EXPECT_NE(base, plan({watch_of(a_upper), watch_of(b)}));
  EXPECT_NE(base, plan({watch_of(a, WatchMode::Auto, false), watch_of(b)}));
  EXPECT_NE(base, plan({watch_of(b), watch_of(a)})) << "order counts";
  EXPECT_NE(base, plan({watch_of(a, WatchMode::Poll), watch_of(b)}));
  // Dropping a watch also changes the plan.
  EXPECT_NE(base, plan({watch_of(a)}));

  WatchConfig changed = watch_of(a);
  changed.include = {"*.csv"};
  changed.exclude = {"*.bak"};
  changed.settle_secs = 5;
  changed.remote_prefix = "lab";
  EXPECT_EQ(base, plan({changed, watch_of(b)})) << "patterns, settle time and prefix are no part of it";
  // An empty watch list gives the default plan.
  EXPECT_EQ(plan({}), WatchPlan{});
}

// A notifier the test fires by hand.
class FakeNotifier : public platform::ChangeNotifier {
 public:
  // With watch_fails set, watch() reports an error carrying an os error text, as a real notifier
  // does for a missing folder.
  FakeNotifier(Callback callback, bool watch_fails) : callback_(std::move(callback)), watch_fails_(watch_fails) {}
  Result<void> watch(const fs::path&, bool) override {
    if (watch_fails_) return fail("cannot watch that (os error 2)");
    return {};
  }
  // Calls the stored callback at once on the test's thread, so the channel holds the message
  // before fire returns.
  void fire(const Result<void>& event) { callback_(event); }

 private:
  Callback callback_;
  bool watch_fails_;
};

// Three watches, one of them polled: the factory must be called only for the two Events watches.
TEST(StartWatchers, EveryEventIsOneMessageAndErrorsAreDropped) {
  auto [sender, receiver] = make_change_channel();
  std::vector<FakeNotifier*> made;
  AgentConfig config;
  config.watches = {watch_of("first", WatchMode::Events), watch_of("polled", WatchMode::Poll),
                    watch_of("second", WatchMode::Events)};
  // The factory keeps raw pointers to the notifiers it makes; they stay valid because watchers
  // owns them until the test ends.
  Watchers watchers = start_watchers(config, sender, [&](platform::ChangeNotifier::Callback cb) {
    auto n = std::make_unique<FakeNotifier>(std::move(cb), false);
    made.push_back(n.get());
    return Result<std::unique_ptr<platform::ChangeNotifier>>(std::move(n));
  });
  ASSERT_EQ(made.size(), 2u) << "no watcher for a polled watch";
  EXPECT_EQ(watchers.size(), 2u);
  // Twenty events give twenty messages, so the sender does not merge events.
  for (int i = 0; i < 20; ++i) made[0]->fire({});
  // An error event on the second notifier adds no message.
  made[1]->fire(fail("the share went away"));
  EXPECT_EQ(receiver.drain(), 20u);
  // The polled watch still appears in the plan, though it has no watcher.
  EXPECT_EQ(watchers.plan(), watch_plan(config.watches));
}

TEST(StartWatchers, AWatcherThatCannotStartLeavesTheOthers) {
  auto [sender, receiver] = make_change_channel();
  testing::LogCapture logs;
  testing::TempDir tmp("vi-watch-test");
  AgentConfig config;
  // The "missing" folder is never created, so the real notifier fails to watch it.
  config.watches = {watch_of(tmp / "missing"), watch_of(tmp.path())};
  Watchers watchers = start_watchers(config, sender);
  EXPECT_EQ(watchers.size(), 1u);
  ASSERT_EQ(watchers.plan().entries.size(), 2u);
  EXPECT_EQ(watchers.plan().entries[0].mode, WatchMode::Events) << "still Events in the plan";
  auto warnings = logs.starting("no change notifications here, rescanning on a timer instead: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field("folder"), path_to_text(tmp / "missing"));
  EXPECT_NE(warnings[0].message.find("(os error "), std::string::npos) << warnings[0].message;

  logs.clear();
  // A factory that fails for every watch leaves no watchers and gives one log line per watch,
  // without the per-folder fields.
  Watchers none = start_watchers(config, sender, [](platform::ChangeNotifier::Callback) {
    return Result<std::unique_ptr<platform::ChangeNotifier>>(fail("too many instances (os error 24)"));
  });
  EXPECT_EQ(none.size(), 0u);
  auto unavailable = logs.starting("change notifications unavailable, rescanning on a timer instead: ");
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[0].message,
            "change notifications unavailable, rescanning on a timer instead: too many instances (os error 24)");
  EXPECT_TRUE(unavailable[0].fields.empty());
}

TEST(StartWatchers, NoWatchesNoWatchersNothingLogged) {
  auto [sender, receiver] = make_change_channel();
  testing::LogCapture logs;
  Watchers watchers = start_watchers(AgentConfig{}, sender);
  EXPECT_EQ(watchers.size(), 0u);
  EXPECT_EQ(watchers.plan(), WatchPlan{});
  EXPECT_TRUE(logs.events().empty());
}

TEST(StartWatchers, RealNotificationsWakeTheChannel) {
  testing::TempDir tmp("vi-watch-test");
  auto [sender, receiver] = make_change_channel();
  auto [stop_sender, stop] = make_flag();
  AgentConfig config;
  config.watches = {watch_of(tmp.path())};
  {
    Watchers watchers = start_watchers(config, sender);
    ASSERT_EQ(watchers.size(), 1u);
    // A generous deadline for each wait, so a slow file system does not fail the test.
    const auto bound = [] { return std::chrono::steady_clock::now() + 60s; };

    testing::write_bytes(tmp / "a.csv", "1");
    EXPECT_EQ(receiver.wait(stop, bound()), ChangeReceiver::Wait::Message) << "a new file";
    fs::create_directories(tmp / "run1");
    EXPECT_EQ(receiver.wait(stop, bound()), ChangeReceiver::Wait::Message) << "a new subfolder";
    // Clears any messages already queued, so the next wait passes only on the write inside the
    // subfolder made after the watch started.
    receiver.drain();
    testing::write_bytes(tmp / "run1" / "b.csv", "2");
    EXPECT_EQ(receiver.wait(stop, bound()), ChangeReceiver::Wait::Message) << "a file in the new subfolder";
  }
  // The watchers are gone, and with them their senders.
  { ChangeSender last = std::move(sender); }
  // The receiver reports closed once the watchers and the test's own sender are all dropped.
  EXPECT_TRUE(receiver.closed());
}

}  // namespace
}  // namespace vi
