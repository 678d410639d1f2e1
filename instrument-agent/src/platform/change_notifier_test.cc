#include "platform/change_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(60);

// Counts the notifier's events and keeps its errors.
class Counter {
 public:
  ChangeNotifier::Callback callback() {
    return [this](const Result<void>& event) {
      std::lock_guard lock(mutex_);
      if (event) {
        ++events_;
      } else {
        errors_.push_back(event.error().chain());
      }
      changed_.notify_all();
    };
  }
  int events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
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
  std::vector<std::string> errors_;
};

class ChangeNotifierTest : public ::testing::Test {
 protected:
  // Nothing here gives a notifier cause to fail: an error it reports is a
  // fault, even in a test whose events all came.
  void TearDown() override { EXPECT_EQ(counter_.errors(), std::vector<std::string>{}); }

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

// A watch given by a link (one that a trusted account made to the folder)
// watches where the link leads, its subfolders there already included.
TEST_F(ChangeNotifierTest, TheSubfoldersOfAFolderWatchedThroughALink) {
  if (host_is_windows()) GTEST_SKIP() << "Wine makes no symbolic links";
  fs::create_directories(dir_ / "real" / "run1");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto notifier = create_change_notifier(counter_.callback());
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch(dir_ / "link", true));
  testing::write_bytes(dir_ / "real" / "run1" / "a.csv", "1");
  ASSERT_TRUE(counter_.wait_beyond(0)) << "no event for a file in a subfolder that was there already";
}

TEST_F(ChangeNotifierTest, APathThatIsNeitherFileNorFolderFails) {
  auto notifier = create_change_notifier(counter_.callback());
  ASSERT_TRUE(notifier);
  auto watched = (*notifier)->watch(dir_ / "missing", true);
  ASSERT_FALSE(watched);
  EXPECT_NE(watched.error().message().find("(os error "), std::string::npos) << watched.error().message();
}

TEST_F(ChangeNotifierTest, DroppingTheNotifierStopsItsThread) {
  // Each notifier's callback counts the calls that come after its notifier
  // was dropped; the count lives on, so a late call is seen, not a crash.
  auto late = std::make_shared<std::atomic<int>>(0);
  auto early_errors = std::make_shared<Counter>();
  for (int i = 0; i < 20; ++i) {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto notifier = create_change_notifier([late, dropped, early_errors](const Result<void>& event) {
      if (*dropped) ++*late;
      if (!event) early_errors->callback()(event);
    });
    ASSERT_TRUE(notifier);
    ASSERT_TRUE((*notifier)->watch(dir_, true));
    testing::write_bytes(dir_ / ("f" + std::to_string(i)), "x");
    notifier->reset();
    *dropped = true;
  }
  // A change that a live notifier of the same folder reports: by then a
  // dropped one still running would have reported it too.
  auto witness = create_change_notifier(counter_.callback());
  ASSERT_TRUE(witness);
  ASSERT_TRUE((*witness)->watch(dir_, true));
  testing::write_bytes(dir_ / "after", "x");
  ASSERT_TRUE(counter_.wait_beyond(0));
  witness->reset();
  EXPECT_EQ(*late, 0) << "a notifier called back after it was dropped";
  EXPECT_EQ(early_errors->errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vi::platform
