// What the tests of the agent's lives share: a fake server, a data folder
// and a watched folder of their own, timings in milliseconds, and the agent
// run on a thread of its own with a record of its lives and ticks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/enrol.h"
#include "agent/life.h"
#include "base/text.h"
#include "platform/change_notifier.h"
#include "platform/file.h"
#include "settings/agent_lock.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/instrument_settings.h"
#include "settings/pending_enrolment.h"
#include "settings/status_file.h"
#include "settings/token.h"
#include "store/queue_store.h"
#include "testing/cpp_httplib.h"
#include "testing/eventually.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "upload/hash.h"

namespace vi::life_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::eventually;
using testing::ScriptedAnswer;

const std::string kConfigRoute = "/api/instrument/config";
const std::string kHeartbeatRoute = "/api/instrument/heartbeat";
const std::string kEnrolRoute = "/api/instrument/enroll";
constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

// A last-write time that no other file of the test has: whole seconds in
// 2001, far from the times the agent's own writes get.
inline std::int64_t unique_mtime() {
  static std::atomic<std::int64_t> next{0};
  return (1'000'000'000 + next.fetch_add(1)) * 1'000'000'000LL;
}

inline void set_mtime(const fs::path& path, std::int64_t ns) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds(ns)};
  fs::last_write_time(path, file_clock::from_sys(time_point_cast<file_clock::duration>(t)));
}

// The last-write time of a file that is there; anything else fails the test
// (and gives none).
inline std::optional<std::int64_t> mtime_of(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info) {
    ADD_FAILURE() << "examine " << path_to_text(path) << ": " << info.error().chain();
    return std::nullopt;
  }
  if (!*info) {
    ADD_FAILURE() << "no file " << path_to_text(path);
    return std::nullopt;
  }
  return (*info)->mtime_ns;
}

// Replaces `target` whole, with the last-write time `ns` already in place
// when it appears, so that the agent sees one change, never a half-written
// file. Windows refuses the rename while another handle holds the target
// open without delete sharing: tried again for a while.
inline void put_file(const fs::path& target, std::string_view bytes, std::int64_t ns) {
  fs::path temp = target;
  temp += ".test-write";
  testing::write_bytes(temp, bytes);
  set_mtime(temp, ns);
  std::error_code error;
  ASSERT_TRUE(eventually([&] {
    fs::rename(temp, target, error);
    return !error;
  })) << error.message();
}

inline void remove_file(const fs::path& target) {
  std::error_code error;
  ASSERT_TRUE(eventually([&] { return fs::remove(target, error) || !error; })) << error.message();
}

inline InstrumentConfig instrument_from(const Json& j) {
  auto parsed = json::parse(j.dump(), instrument_config_record());
  EXPECT_TRUE(parsed) << parsed.error().chain();
  return parsed ? *parsed : InstrumentConfig{};
}

inline WatchConfig watch_of(const fs::path& folder) {
  WatchConfig watch;
  watch.folder = folder;
  return watch;
}

// Change notifiers of the platform, with a record of the folders that live
// ones watch.
class NotifierRecord {
 public:
  NotifierFactory factory() {
    return [this](platform::ChangeNotifier::Callback callback) -> Result<std::unique_ptr<platform::ChangeNotifier>> {
      VI_ASSIGN(inner, platform::create_change_notifier(std::move(callback)));
      return std::unique_ptr<platform::ChangeNotifier>(new Recording(std::move(inner), *this));
    };
  }

  // The folders watched now, in text order.
  std::vector<std::string> live() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = live_;
    std::sort(out.begin(), out.end());
    return out;
  }
  int made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  class Recording : public platform::ChangeNotifier {
   public:
    Recording(std::unique_ptr<platform::ChangeNotifier> inner, NotifierRecord& record)
        : inner_(std::move(inner)), record_(record) {
      std::lock_guard lock(record_.mutex_);
      ++record_.made_;
    }
    ~Recording() override {
      inner_.reset();
      if (!watching_) return;
      std::lock_guard lock(record_.mutex_);
      auto it = std::find(record_.live_.begin(), record_.live_.end(), *watching_);
      if (it != record_.live_.end()) record_.live_.erase(it);
    }
    Result<void> watch(const fs::path& path, bool recursive) override {
      Result<void> watched = inner_->watch(path, recursive);
      if (watched) {
        watching_ = path_to_text(path);
        std::lock_guard lock(record_.mutex_);
        record_.live_.push_back(*watching_);
      }
      return watched;
    }

   private:
    std::unique_ptr<platform::ChangeNotifier> inner_;
    NotifierRecord& record_;
    std::optional<std::string> watching_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> live_;
  int made_ = 0;
};

// Holds the settings requests back until opened, so that a test can act
// while a life is in the middle of its start-up.
class ConfigGate {
 public:
  // Runs on the server's threads.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !closed_; });
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int arrived_ = 0;
};

// Public, so that the cases of a table can arrange and check through it.
class AgentLife : public ::testing::Test {
 public:
  AgentLife() {
    fs::create_directories(data);
    fs::create_directories(watch_dir);
    server.set_interceptor([this](const httplib::Request& req, httplib::Response&) {
      if (req.path == kConfigRoute) gate.pass();
      return false;
    });
    server.set_instrument({{"id", 7}, {"name", "HPLC"}});

    config.server = server.base_url();
    config.settle_secs = 1;
    config.rescan_secs = 1;
    config.poll_secs = 1;
    config.heartbeat_secs = 5;
    config.instrument = instrument_from({{"id", 7}, {"name", "HPLC"}});

    timings.retry_base = 20ms;
    timings.retry_max = 200ms;
    timings.hold_quota = timings.hold_paused = timings.hold_target_gone = timings.hold_disabled =
        timings.hold_account_deletion = timings.hold_owner_not_allowed = 100ms;
    timings.change_debounce = 20ms;

    options.tick = 20ms;
    options.connect_timeout = 5s;
    options.api.standard = 10s;
    options.api.finish = 10s;
    options.heartbeat.second = 10ms;  // heartbeat_secs 5: every 50 ms
    options.upload.idle = 100ms;
    options.upload.queue_error = 100ms;
    options.notifiers = notifiers.factory();
    options.started = [this](const std::shared_ptr<AgentShared>& shared) {
      std::lock_guard lock(lives_mutex);
      lives.push_back(shared);
    };
    options.after_tick = [this] { ticks.fetch_add(1); };
  }

  void TearDown() override {
    gate.open();
    if (agent.valid()) {
      shutdown.reset();
      agent.wait();
    }
  }

  void enrol(std::string token = "test-token") { ASSERT_TRUE(write_token(token_path(data), token)); }
  fs::path config_file() const { return config_path(data); }
  // Writes the settings as the commands do, with a time of its own.
  void write_config(const AgentConfig& settings) {
    auto text = config_text(settings);
    ASSERT_TRUE(text) << text.error().chain();
    put_file(config_file(), *text, unique_mtime());
  }
  void ready() {
    enrol();
    write_config(config);
  }

  void start() {
    auto [sender, receiver] = make_flag(false);
    shutdown.emplace(std::move(sender));
    agent = std::async(std::launch::async, [this, rx = std::move(receiver)]() mutable {
      return run_agent_with(data, std::move(rx), timings, options);
    });
  }
  // The agent's result once it has ended by itself or after a stop.
  Result<void> finish() {
    if (agent.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the agent did not end";
      shutdown.reset();
    }
    return agent.get();
  }
  Result<void> stop() {
    shutdown->send(true);
    return finish();
  }
  void stop_ok() {
    Result<void> ended = stop();
    EXPECT_TRUE(ended) << ended.error().chain();
  }

  std::size_t life_count() {
    std::lock_guard lock(lives_mutex);
    return lives.size();
  }
  // The shared state of the newest life while that life runs.
  std::shared_ptr<AgentShared> life() {
    std::lock_guard lock(lives_mutex);
    return lives.empty() ? nullptr : lives.back().lock();
  }
  bool running(std::size_t n = 1) {
    return eventually([&] { return life_count() >= n; });
  }
  // Waits for `n` full ticks from now: the last of them began after this call.
  bool wait_ticks(int n = 2) {
    const int from = ticks.load();
    return eventually([&] { return ticks.load() >= from + n; });
  }

  std::size_t count(const std::string& route) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == route ? 1 : 0;
    return n;
  }
  std::size_t uploads() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with("/api/instrument/upload") ? 1 : 0;
    return n;
  }
  Json status_json() const {
    const std::string text = testing::read_bytes(status_path(data));
    Json parsed = Json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << path_to_text(status_path(data)) << ": " << text;
    return parsed;
  }
  std::size_t logged(std::string_view prefix) const { return logs.starting(prefix).size(); }
  std::optional<AgentConfig> stored_config() const {
    auto loaded = load_config(config_file());
    EXPECT_TRUE(loaded) << loaded.error().chain();
    return loaded ? std::optional<AgentConfig>(*loaded) : std::nullopt;
  }

  testing::LogCapture logs;
  testing::TempDir root{"vi-life"};
  fs::path data = root / "data";
  fs::path watch_dir = root / "watch";
  ConfigGate gate;
  NotifierRecord notifiers;
  testing::FakeServer server;
  AgentConfig config;
  AgentTimings timings;
  LifeOptions options;

  std::atomic<int> ticks{0};
  std::mutex lives_mutex;
  std::vector<std::weak_ptr<AgentShared>> lives;
  std::optional<FlagSender> shutdown;
  std::future<Result<void>> agent;
};

}  // namespace vi::life_test
