#include "platform/change_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(60);

// Counts the notifier's events and errors.
class Counter {
 public:
  ChangeNotifier::Callback callback() {
    return [this](const Result<void>& event) {
      std::lock_guard lock(mutex_);
      ++(event ? events_ : errors_);
      changed_.notify_all();
    };
  }
  int events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until more than `seen` events have come; false after the bound.
  bool wait_beyond(int seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return events_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int events_ = 0;
  int errors_ = 0;
};

class ChangeNotifierTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"vi-notifier-test"};
  fs::path dir_ = tmp_.path();
  Counter counter_;
};

TEST_F(ChangeNotifierTest, NewFilesAndNewSubfoldersOfARecursiveWatch) {
  auto notifier = create_change_notifier(counter_.callback());
  ASSERT_TRUE(notifier) << notifier.error().message();
  ASSERT_TRUE((*notifier)->watch(dir_, true));

  testing::write_bytes(dir_ / "a.csv", "1");
  ASSERT_TRUE(counter_.wait_beyond(0)) << "no event for a new file";

  int seen = counter_.events();
  fs::create_directories(dir_ / "run1");
  ASSERT_TRUE(counter_.wait_beyond(seen)) << "no event for a new subfolder";
  seen = counter_.events();
  testing::write_bytes(dir_ / "run1" / "b.csv", "2");
  ASSERT_TRUE(counter_.wait_beyond(seen)) << "no event for a file in the new subfolder";
}

TEST_F(ChangeNotifierTest, AFolderAloneWithoutItsSubfolders) {
  fs::create_directories(dir_ / "sub");
  auto notifier = create_change_notifier(counter_.callback());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch(dir_, false));
  testing::write_bytes(dir_ / "a.csv", "1");
  ASSERT_TRUE(counter_.wait_beyond(0));
}

TEST_F(ChangeNotifierTest, ASingleFile) {
  testing::write_bytes(dir_ / "a.csv", "1");
  auto notifier = create_change_notifier(counter_.callback());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch(dir_ / "a.csv", false));
  testing::write_bytes(dir_ / "a.csv", "12");
  ASSERT_TRUE(counter_.wait_beyond(0));
}

TEST_F(ChangeNotifierTest, APathThatIsNeitherFileNorFolderFails) {
  auto notifier = create_change_notifier(counter_.callback());
  ASSERT_TRUE(notifier);
  auto watched = (*notifier)->watch(dir_ / "missing", true);
  ASSERT_FALSE(watched);
  EXPECT_NE(watched.error().message().find("(os error "), std::string::npos) << watched.error().message();
}

TEST_F(ChangeNotifierTest, DroppingTheNotifierStopsItsThread) {
  for (int i = 0; i < 20; ++i) {
    auto notifier = create_change_notifier(counter_.callback());
    ASSERT_TRUE(notifier);
    ASSERT_TRUE((*notifier)->watch(dir_, true));
    testing::write_bytes(dir_ / ("f" + std::to_string(i)), "x");
  }
  // Every notifier was joined when dropped, so the counter outlives them all.
  SUCCEED();
}

}  // namespace
}  // namespace vi::platform
