// An overflow of the kernel's inotify queue: while the notifier does not
// read, the queue fills up and the kernel drops every later event, among them
// those that name new, moved and deleted folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/posix/inotify_notifier.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(60);

// The kernel's limit of queued events per inotify instance.
std::optional<long> max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(in >> limit) || limit <= 0) return std::nullopt;
  return limit;
}

// The notifier's callback, which holds the notifier's thread in its first
// call until released: a callback must not block, and this one does so on
// purpose, as the way to keep the notifier from reading its queue.
class PausingCallback {
 public:
  ChangeNotifier::Callback callback() {
    return [this](const Result<void>& event) {
      std::unique_lock lock(mutex_);
      if (event) {
        ++events_;
      } else {
        errors_.push_back(event.error().chain());
      }
      if (holding_) {
        paused_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
      }
      changed_.notify_all();
    };
  }
  OverflowHook after_overflow() {
    return [this](std::vector<fs::path> watched) {
      std::lock_guard lock(mutex_);
      watched_ = std::move(watched);
      changed_.notify_all();
    };
  }

  bool wait_paused() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // The folders watched once the overflow was dealt with; none after the bound.
  std::optional<std::vector<fs::path>> wait_overflow_handled() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return watched_.has_value(); })) return std::nullopt;
    return watched_;
  }
  int events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // What the notifier reported as errors, an overflow being none of them.
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool wait_beyond(int seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return events_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = true;
  bool paused_ = false;
  int events_ = 0;
  std::vector<std::string> errors_;
  std::optional<std::vector<fs::path>> watched_;
};

TEST(InotifyOverflow, FoldersChangedWhileTheQueueOverflowedAreWatchedAgain) {
  const auto limit = max_queued_events();
  if (!limit) GTEST_SKIP() << "/proc/sys/fs/inotify/max_queued_events cannot be read";

  testing::TempDir tmp("vi-overflow-test");
  const fs::path top = tmp / "watched";
  for (const char* sub : {"kept", "moved", "gone/deeper"}) fs::create_directories(top / sub);
  fs::create_directories(tmp / "outside");
  const fs::path a = top / "a.csv", b = top / "b.csv";
  testing::write_bytes(a, "a");
  testing::write_bytes(b, "b");

  PausingCallback callback;
  auto notifier = create_inotify_notifier(callback.callback(), callback.after_overflow());
  ASSERT_TRUE(notifier) << notifier.error().message();
  ASSERT_TRUE((*notifier)->watch(top, true));

  testing::write_bytes(top / "start.csv", "x");
  ASSERT_TRUE(callback.wait_paused()) << "no first event";

  // Events that leave nothing new behind: the mode of two files set in
  // turn (the kernel merges an event equal to the one queued last).
  for (long i = 0; i <= *limit + 16; ++i) {
    fs::permissions(i % 2 == 0 ? a : b, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // Lost with the overflow: a new folder with one inside it, a folder moved
  // out of the tree and one deleted.
  fs::create_directories(top / "new" / "deeper");
  fs::rename(top / "moved", tmp / "outside" / "moved");
  fs::remove_all(top / "gone");
  callback.release();

  auto watched = callback.wait_overflow_handled();
  ASSERT_TRUE(watched.has_value()) << "the overflow was never reported";
  std::sort(watched->begin(), watched->end());
  const std::vector<fs::path> expected = {top, top / "kept", top / "new", top / "new" / "deeper"};
  EXPECT_EQ(*watched, expected);

  const int seen = callback.events();
  testing::write_bytes(top / "new" / "deeper" / "c.csv", "c");
  EXPECT_TRUE(callback.wait_beyond(seen)) << "no event for a file in a folder made during the overflow";
  EXPECT_EQ(callback.errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vi::platform
