// The agent run as a user runs it, on Linux, when the kernel's queue of
// change events overflows: a folder made meanwhile gets its watch all the
// same, so a file put there goes up at once, not at the next timer rescan.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "program.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "upload/hash.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a loaded two-core machine, a sanitizer build.
constexpr auto kBound = std::chrono::milliseconds(180s);

class EventQueueOverflow : public ::testing::Test {
 protected:
  EventQueueOverflow() : server_({"--code", "OVF-1", "--name", "HPLC 1"}) {
    fs::create_directories(exports_);
    fs::create_directories(staging_);
  }

  void SetUp() override {
    if (platform::host_is_windows()) GTEST_SKIP() << "the Windows notifier needs no walk after an overflow";
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    if (!(in >> limit_) || limit_ <= 0) GTEST_SKIP() << "/proc/sys/fs/inotify/max_queued_events cannot be read";
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    ASSERT_EQ(enrol_and_watch(data_, server_.url(), "OVF-1", exports_, env()), "");
    // No timer rescan within the test: only a change notification brings a
    // pass.
    auto config = load_config(config_path(data_));
    ASSERT_TRUE(config);
    config->rescan_secs = 3600;
    ASSERT_TRUE(save_config(config_path(data_), *config));
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}};
  }

  // Written elsewhere, then renamed into the watched folder.
  void drop(const std::string& rel, const std::string& bytes) {
    const fs::path staged = staging_ / ("file-" + std::to_string(++staged_));
    testing::write_bytes(staged, bytes);
    fs::rename(staged, exports_ / path_from_text(rel));
  }

  bool holds(const std::string& path, const std::string& bytes) const {
    for (const json::Value& f : server_.files()) {
      if (f["path"] == path) return f["sha256"] == sha256_hex(bytes);
    }
    return false;
  }
  bool eventually_holds(const std::string& path, const std::string& bytes,
                        std::chrono::milliseconds bound = kBound) const {
    return testing::eventually([&] { return holds(path, bytes); }, bound);
  }

  FakeServerProcess server_;
  testing::TempDir scratch_{"vi-e2e-overflow"};
  fs::path data_ = scratch_ / "data";
  fs::path exports_ = scratch_ / "exports";
  fs::path staging_ = scratch_ / "staging";
  long limit_ = 0;
  int staged_ = 0;
};

TEST_F(EventQueueOverflow, AFolderMadeMeanwhileIsWatched) {
  AgentProcess agent({"run", "--data-dir", path_to_text(data_)}, env(), scratch_ / "agent.log");
  ASSERT_TRUE(agent.started());
  drop("a.csv", "a\n");
  drop("b.csv", "b\n");
  ASSERT_TRUE(eventually_holds("a.csv", "a\n")) << agent.output();
  ASSERT_TRUE(eventually_holds("b.csv", "b\n")) << agent.output();

  // While the agent is stopped nothing reads its event queue.
  ASSERT_TRUE(agent.pause());
  drop("m0.csv", "m0\n");
  // More events than the queue holds, none of which leaves a file to settle:
  // the modes of the two recorded files set in turn (the kernel merges an
  // event equal to the one queued last).
  for (long i = 0; i <= limit_ + 64; ++i) {
    fs::permissions(exports_ / (i % 2 == 0 ? "a.csv" : "b.csv"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  fs::create_directories(exports_ / "new");  // its event is lost
  ASSERT_TRUE(agent.resume());

  // m0.csv's event was queued before the overflow: once it is up, the agent
  // has read its queue, which has room again. m1.csv's events then queue
  // behind the overflow, so once it is up every pass that the overflow
  // brought has ended, and no pass is due for an hour.
  ASSERT_TRUE(eventually_holds("m0.csv", "m0\n")) << agent.output();
  drop("m1.csv", "m1\n");
  ASSERT_TRUE(eventually_holds("m1.csv", "m1\n")) << agent.output();

  drop("new/c.csv", "c\n");
  EXPECT_TRUE(eventually_holds("new/c.csv", "c\n", 60s))
      << "a file in a folder made during the overflow waits for the timer rescan\n"
      << agent.output();
}

}  // namespace
}  // namespace vi::e2e
