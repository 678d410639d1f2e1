#include "agent/life.h"

#include <gtest/gtest.h>
#include <httplib.h>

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
#include "base/text.h"
#include "platform/change_notifier.h"
#include "platform/file.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/instrument_settings.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"
#include "store/queue_store.h"
#include "testing/eventually.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "upload/hash.h"

namespace vi {
namespace {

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
std::int64_t unique_mtime() {
  static std::atomic<std::int64_t> next{0};
  return (1'000'000'000 + next.fetch_add(1)) * 1'000'000'000LL;
}

void set_mtime(const fs::path& path, std::int64_t ns) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds(ns)};
  fs::last_write_time(path, file_clock::from_sys(time_point_cast<file_clock::duration>(t)));
}

std::optional<std::int64_t> mtime_of(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info || !*info) return std::nullopt;
  return (*info)->mtime_ns;
}

// Replaces `target` whole, with the last-write time `ns` already in place
// when it appears, so that the agent sees one change, never a half-written
// file. Windows refuses the rename while another handle holds the target
// open without delete sharing: tried again for a while.
void put_file(const fs::path& target, std::string_view bytes, std::int64_t ns) {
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

void remove_file(const fs::path& target) {
  std::error_code error;
  ASSERT_TRUE(eventually([&] { return fs::remove(target, error) || !error; })) << error.message();
}

InstrumentConfig instrument_from(const Json& j) {
  auto parsed = json::parse(j.dump(), instrument_config_record());
  EXPECT_TRUE(parsed) << parsed.error().chain();
  return parsed ? *parsed : InstrumentConfig{};
}

WatchConfig watch_of(const fs::path& folder) {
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
    return Json::parse(testing::read_bytes(data / "status.json"), nullptr, false);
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

// --- start-up ---------------------------------------------------------------------

TEST_F(AgentLife, RunsUntilStoppedAndLeavesInOrder) {
  config.watches = {watch_of(watch_dir)};
  ready();
  start();
  ASSERT_TRUE(running());
  auto started = logs.starting("agent starting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::Info);
  EXPECT_EQ(started[0].field("version"), "0.1.0");
  EXPECT_EQ(started[0].field("instrument"), "HPLC");
  EXPECT_EQ(started[0].field("folders"), "1");
  EXPECT_EQ(notifiers.live(), std::vector<std::string>{path_to_text(watch_dir)});
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= 2; }));
  EXPECT_TRUE(logs.starting("no folders to watch yet").empty());

  const std::size_t heartbeats = count(kHeartbeatRoute);
  stop_ok();
  EXPECT_GT(count(kHeartbeatRoute), heartbeats) << "a last heartbeat when stopping";
  EXPECT_TRUE(notifiers.live().empty()) << "the watchers are dropped";
  EXPECT_EQ(logged("agent stopped"), 1u);
  EXPECT_EQ(logs.events().back().message, "agent stopped") << "after the tasks have ended";
  EXPECT_EQ(life(), nullptr) << "nothing of the life is held any more";
  EXPECT_EQ(status_json()["heartbeatOk"], true);
}

TEST_F(AgentLife, NoWatchesWarnsAndRuns) {
  ready();
  start();
  ASSERT_TRUE(running());
  auto warned = logs.starting("no folders to watch yet");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "no folders to watch yet: add one with `vestrana-instrument watch add <folder>`");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(logs.starting("agent starting")[0].field("folders"), "0");
  stop_ok();
}

struct StartUpFailure {
  std::string name;
  std::function<void(AgentLife&)> arrange;
  std::function<void(const Error&, AgentLife&)> check;
};

TEST_F(AgentLife, StartUpFailuresEndTheAgentWithTheirError) {
  const std::vector<StartUpFailure> cases = {
      {"no token",
       [](AgentLife& t) { t.write_config(t.config); },
       [](const Error& e, AgentLife&) { EXPECT_EQ(e.chain(), kNotEnrolledMessage); }},
      {"damaged token",
       [](AgentLife& t) {
         t.write_config(t.config);
         testing::write_bytes(token_path(t.data), "WQ");
       },
       [](const Error& e, AgentLife&) { EXPECT_TRUE(e.chain().ends_with("token file is damaged")) << e.chain(); }},
      {"damaged settings",
       [](AgentLife& t) {
         t.enrol();
         testing::write_bytes(t.config_file(), "{ \"server\": ");
       },
       [](const Error& e, AgentLife& t) {
         EXPECT_EQ(e.message(), path_to_text(t.config_file()) + " is not valid settings JSON");
       }},
      {"invalid settings",
       [](AgentLife& t) {
         t.enrol();
         testing::write_bytes(t.config_file(), R"({"rescan_secs": 0})");
       },
       [](const Error& e, AgentLife&) {
         EXPECT_EQ(e.chain(), "settle, rescan, poll and heartbeat intervals must be at least 1 second");
       }},
      {"queue cannot be opened",
       [](AgentLife& t) {
         t.ready();
         fs::create_directories(t.data / "queue.sqlite" / "x");
       },
       [](const Error& e, AgentLife& t) {
         EXPECT_TRUE(e.message().starts_with("open " + path_to_text(t.data / "queue.sqlite"))) << e.chain();
         EXPECT_EQ(t.logged("agent starting"), 1u) << "the queue opens after the start is logged";
       }},
      {"data folder cannot be made",
       [](AgentLife& t) {
         testing::write_bytes(t.root / "file", "x");
         t.data = t.root / "file" / "data";
       },
       [](const Error& e, AgentLife&) { EXPECT_NE(e.chain().find("(os error "), std::string::npos) << e.chain(); }},
  };
  const fs::path base = data;
  for (const StartUpFailure& c : cases) {
    SCOPED_TRACE(c.name);
    data = base / c.name;
    fs::create_directories(data);
    logs.clear();
    c.arrange(*this);
    start();
    Result<void> ended = finish();
    ASSERT_FALSE(ended);
    c.check(ended.error(), *this);
    EXPECT_EQ(life_count(), 0u);
    EXPECT_EQ(logged("agent stopped"), 0u);
  }
}

TEST_F(AgentLife, ASecondAgentOnTheDataFolderEndsAtOnceWithoutALife) {
  config.watches = {watch_of(watch_dir)};
  ready();
  start();
  ASSERT_TRUE(running());
  // Another process in practice; the lock file tells no process apart. Its
  // stop is asked for already, so that an agent let in ends at its first tick.
  FlagReceiver stopped = [] {
    auto [sender, receiver] = make_flag(false);
    return std::move(receiver);
  }();
  Result<void> second = run_agent_with(data, std::move(stopped), timings, options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            "another agent is already running on this data folder (" + path_to_text(data) + ")");
  EXPECT_EQ(life_count(), 1u);
  EXPECT_EQ(logged("agent starting"), 1u);
  EXPECT_EQ(logged("pending enrolment"), 0u);
  stop_ok();

  // Once the first has stopped, the next one runs.
  EXPECT_TRUE(fs::exists(data / "agent.lock"));
  start();
  ASSERT_TRUE(running(2));
  stop_ok();
}

TEST_F(AgentLife, PendingEnrolmentAtStartUp) {
  write_config(config);
  // A refused code on a PC without a token: logged, then the not-enrolled end.
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "WRONG"));
  start();
  Result<void> ended = finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), kNotEnrolledMessage);
  auto failed = logs.starting("pending enrolment failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_TRUE(failed[0].message.starts_with("pending enrolment failed: enrolment code not accepted: enrol: "))
      << failed[0].message;
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data))) << "a refused code is gone";

  // A damaged file with a token: logged, and the life runs.
  testing::write_bytes(pending_enrolment_path(data), "{\"code\":");
  enrol();
  logs.clear();
  start();
  ASSERT_TRUE(running(1));
  ASSERT_EQ(logged("pending enrolment failed: "), 1u);
  stop_ok();

  // A good code gives this very life its token: no restart.
  fs::remove(token_path(data));
  server.add_enrolment_code("GOOD-1", "fresh-token", {{"id", 7}, {"name", "HPLC"}});
  server.set_token("fresh-token");
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "GOOD-1"));
  logs.clear();
  start();
  ASSERT_TRUE(running(2));
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(life_count(), 2u);
  EXPECT_EQ(logged("new instrument token"), 0u);
  EXPECT_EQ(logged("enrolled with the pending code"), 1u);
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data)));
  EXPECT_FALSE(life()->status_copy().revoked);
  stop_ok();
}

// --- the settings fetch -------------------------------------------------------

struct FetchCase {
  std::string name;
  std::optional<Json> stored;  // the instrument settings in config.json
  Json answer;                 // what the server holds (null: none)
  bool rewritten;
};

TEST_F(AgentLife, FetchedSettingsAreSavedOnlyWhenTheyDiffer) {
  const Json base = {{"id", 7}, {"name", "HPLC"}, {"limits", {{"maxFileBytes", 100}, {"partSize", 10}}}};
  Json expiring = base;
  expiring["tokenExpiringSoon"] = false;
  Json expiring_now = base;
  expiring_now["tokenExpiringSoon"] = true;
  Json other_limit = base;
  other_limit["limits"]["partSize"] = 11;
  const Json no_id = {{"name", "HPLC"}};
  const std::vector<FetchCase> cases = {
      {"equal", base, base, false},
      {"equal without id", no_id, no_id, false},
      {"none answered, empty stored", Json::object(), nullptr, false},
      {"expiry mark", expiring, expiring_now, true},
      {"one limit", base, other_limit, true},
      {"id only", no_id, {{"id", nullptr}, {"name", "HPLC"}}, false},
      {"a real id", no_id, {{"id", 0}, {"name", "HPLC"}}, true},
      {"nothing stored", std::nullopt, Json::object(), true},
      {"nothing stored, none answered", std::nullopt, nullptr, true},
  };
  config.watches = {watch_of(watch_dir)};
  config.settle_secs = 17;
  enrol();
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    config.instrument.reset();
    if (c.stored) config.instrument = instrument_from(*c.stored);
    write_config(config);
    const std::string before = testing::read_bytes(config_file());
    const auto mtime = mtime_of(config_file());
    server.set_instrument(c.answer);
    const std::size_t lives_before = life_count();
    start();
    ASSERT_TRUE(running(lives_before + 1));
    ASSERT_TRUE(wait_ticks(2));
    stop_ok();
    if (!c.rewritten) {
      EXPECT_EQ(testing::read_bytes(config_file()), before);
      EXPECT_EQ(mtime_of(config_file()), mtime) << "not written at all";
      continue;
    }
    auto stored = stored_config();
    ASSERT_TRUE(stored);
    const InstrumentConfig fetched = c.answer.is_null() ? InstrumentConfig{} : instrument_from(c.answer);
    EXPECT_TRUE(same_as_stored(stored->instrument, fetched));
    EXPECT_EQ(stored->settle_secs, 17u) << "the rest of the file stays";
    EXPECT_EQ(stored->watches.size(), 1u);
  }
  EXPECT_EQ(logged("instrument settings changed"), 0u) << "the heartbeats found nothing new";
}

TEST_F(AgentLife, ServerFailuresAtStartUpContinueOffline) {
  struct Case {
    std::string name;
    std::optional<ScriptedAnswer> answer;  // none: no server at that address
    std::string warning;                   // what the warning's message begins with
    // Short only for the time-out itself, so that a loaded machine does not
    // turn the other answers into one.
    std::chrono::milliseconds deadline = 10s;
  };
  ScriptedAnswer slow = ScriptedAnswer::json(200, R"({"instrument":{"name":"late"}})");
  slow.delay = 3s;
  ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"instrument":{"name":"cut short, this is"}})");
  cut.cut_after = 10;
  const std::string prefix = "could not fetch settings from the server, continuing offline: config: ";
  const std::vector<Case> cases = {
      {"5xx", ScriptedAnswer::error(503, "UNAVAILABLE", "down for maintenance"), prefix + "down for maintenance"},
      {"malformed", ScriptedAnswer::json(200, "{\"instrument\": [1,"),
       prefix + "unexpected answer: error decoding response body"},
      {"cut body", cut, prefix},
      {"past its time-out", slow, prefix + "timed out", 500ms},
      {"down", std::nullopt, prefix + "could not connect"},
  };
  config.instrument = instrument_from({{"name", "stored"}});
  server.set_instrument(nullptr);  // nor do the heartbeats bring settings
  enrol();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig settings = config;
    if (!c.answer) settings.server = "http://127.0.0.1:1";
    write_config(settings);
    server.clear_script();
    if (c.answer) server.script("GET", kConfigRoute, *c.answer);
    options.api.standard = c.deadline;
    logs.clear();
    const std::size_t lives_before = life_count();
    start();
    ASSERT_TRUE(running(lives_before + 1));
    auto warned = logs.starting("could not fetch settings from the server, continuing offline: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].message.starts_with(c.warning)) << warned[0].message;
    EXPECT_EQ(logs.starting("agent starting")[0].field("instrument"), "stored") << "the stored settings in force";
    EXPECT_FALSE(life()->status_copy().revoked);
    stop_ok();
    EXPECT_TRUE(same_as_stored(stored_config()->instrument, *config.instrument)) << "nothing saved";
  }
}

// --- a rejected token ------------------------------------------------------------

class RevokedLife : public AgentLife {
 protected:
  // A life whose token the server rejects at the settings fetch, with one
  // file queued by the scan meanwhile.
  void start_revoked() {
    config.watches = {watch_of(watch_dir)};
    ready();
    server.set_token("the-new-token");
    testing::write_bytes(watch_dir / "result.csv", "1,2,3\n");
    start();
    ASSERT_TRUE(running());
    ASSERT_TRUE(eventually([&] {
      auto stats = life()->store->queue_stats();
      return stats && stats->queued == 1;
    })) << "the scan queues files while the token is rejected";
  }
};

TEST_F(RevokedLife, RejectedAtStartUpTheTasksStillRun) {
  start_revoked();
  auto rejected = logs.starting("the instrument token was rejected (revoked?): ");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, log::Level::Error);
  EXPECT_EQ(rejected[0].message,
            "the instrument token was rejected (revoked?): config: the instrument token is not valid. Files are still "
            "queued; enrol again with a new code to send them.");
  EXPECT_EQ(logged("agent starting"), 1u);
  // Marked by the start-up, and again by every heartbeat since.
  const auto revoked = life()->status_copy().revoked;
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->ends_with(": the instrument token is not valid")) << *revoked;

  const std::size_t heartbeats = count(kHeartbeatRoute);
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= heartbeats + 3; })) << "the heartbeat goes on";
  EXPECT_EQ(uploads(), 0u) << "the upload worker ended";
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(life_count(), 1u) << "no restart without a new token";
  stop_ok();
  EXPECT_EQ(status_json()["status"]["revoked"], "heartbeat: the instrument token is not valid");
}

TEST_F(RevokedLife, NewTokenStartsANewLifeThatUploads) {
  start_revoked();
  ASSERT_TRUE(write_token(token_path(data), "the-new-token"));
  ASSERT_TRUE(running(2));
  ASSERT_EQ(logged("new instrument token; resuming uploads"), 1u);
  EXPECT_EQ(logs.starting("new instrument token")[0].level, log::Level::Info);
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; })) << "the queued file goes up";
  EXPECT_FALSE(life()->status_copy().revoked) << "a new life starts unmarked";
  EXPECT_EQ(logged("agent stopped"), 0u) << "not between the lives";
  stop_ok();
  EXPECT_EQ(logged("agent stopped"), 1u);
}

TEST_F(RevokedLife, TokenDeletedOrDamagedEndsTheAgentInTheNextLife) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "deleted");
    start_revoked();
    if (damaged) {
      put_file(token_path(data), "WQ", unique_mtime());
    } else {
      remove_file(token_path(data));
    }
    Result<void> ended = finish();
    ASSERT_FALSE(ended);
    if (damaged) {
      EXPECT_TRUE(ended.error().chain().ends_with("token file is damaged")) << ended.error().chain();
    } else {
      EXPECT_EQ(ended.error().chain(), kNotEnrolledMessage);
    }
    EXPECT_EQ(logged("new instrument token; resuming uploads"), 1u);
    logs.clear();
    lives.clear();
    server.set_token("test-token");
    remove_file(data / "queue.sqlite");
    remove_file(watch_dir / "result.csv");
  }
}

// The server revokes the token while the life runs: the heartbeat marks it,
// uploads stop, files are still queued, and the new token resumes them.
TEST_F(AgentLife, TokenRevokedMidLifeThenReplaced) {
  config.watches = {watch_of(watch_dir)};
  ready();
  start();
  ASSERT_TRUE(running());
  server.set_token("replacement");
  ASSERT_TRUE(eventually([&] { return life()->status_copy().revoked.has_value(); }));
  EXPECT_EQ(logs.starting("heartbeat: the instrument token was rejected")[0].level, log::Level::Error);
  testing::write_bytes(watch_dir / "late.csv", "queued while revoked");
  ASSERT_TRUE(eventually([&] {
    auto stats = life()->store->queue_stats();
    return stats && stats->queued == 1;
  }));
  EXPECT_EQ(uploads(), 0u);

  ASSERT_TRUE(write_token(token_path(data), "replacement"));
  ASSERT_TRUE(running(2));
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  EXPECT_EQ(server.stored("late.csv")->bytes, "queued while revoked");
  stop_ok();
}

// A server that holds every heartbeat: the stop waits for the exchange in
// flight and the last one, each ended by its time-out, and no longer.
TEST_F(AgentLife, StopWaitsNoLongerThanTheServerCallsTake) {
  options.api.standard = 300ms;
  ready();
  ScriptedAnswer hung = ScriptedAnswer::json(200, "{}");
  hung.delay = std::chrono::minutes(10);
  hung.times = 0;
  server.script("POST", kHeartbeatRoute, hung);
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= 1; }));
  stop_ok();
  const Json status = status_json();
  EXPECT_EQ(status["heartbeatOk"], false);
  EXPECT_TRUE(status["heartbeatError"].get<std::string>().starts_with("heartbeat: timed out")) << status.dump();
}

TEST_F(AgentLife, TokenChangesAreNotLookedAtWhileItIsAccepted) {
  ready();
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(write_token(token_path(data), "another-token"));
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(life_count(), 1u);
  EXPECT_EQ(logged("new instrument token"), 0u);
  stop_ok();
}

TEST_F(RevokedLife, PendingEnrolmentIsTriedAtEveryTickUntilItWorks) {
  start_revoked();
  logs.clear();
  // Damaged, then failing on the server's side: tried again and again, silently.
  testing::write_bytes(pending_enrolment_path(data), "{\"code\":");
  ASSERT_TRUE(wait_ticks(3));
  server.add_enrolment_code("NEW-CODE", "the-new-token", {{"id", 7}, {"name", "HPLC"}});
  ScriptedAnswer busy = ScriptedAnswer::error(503, "UNAVAILABLE", "busy");
  busy.times = 0;
  server.script("POST", kEnrolRoute, busy);
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "NEW-CODE"));
  ASSERT_TRUE(eventually([&] { return count(kEnrolRoute) >= 3; }));
  EXPECT_EQ(life_count(), 1u);
  EXPECT_TRUE(fs::exists(pending_enrolment_path(data))) << "kept for the next try";
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("enrol"), std::string::npos) << event.message;
    if (event.level >= log::Level::Warn) {
      EXPECT_TRUE(event.message.starts_with("heartbeat: the instrument token was rejected")) << event.message;
    }
  }

  // Once the server takes it: a new life with the new token.
  server.clear_script();
  ASSERT_TRUE(running(2));
  EXPECT_EQ(logged("new instrument token; resuming uploads"), 1u);
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data)));
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1; }));
  stop_ok();
}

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
                                   " is not valid settings JSON");
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(logged("settings file changed but cannot be read: "), 1u) << "not every tick";
  EXPECT_EQ(life()->config_copy().watches.size(), 1u) << "the settings in force stay";

  put_file(config_file(), R"({"poll_secs": 0})", unique_mtime());
  ASSERT_TRUE(eventually([&] { return logged("settings file changed but cannot be read: ") == 2; }));
  EXPECT_EQ(logs.starting("settings file changed but cannot be read: ")[1].message,
            "settings file changed but cannot be read: settle, rescan, poll and heartbeat intervals must be at least 1 "
            "second");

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

// --- stopping ----------------------------------------------------------------------

TEST_F(AgentLife, StopDuringStartUpLeavesAtTheFirstTick) {
  options.tick = std::chrono::hours(1);
  ready();
  gate.close();
  start();
  ASSERT_TRUE(gate.wait_arrived(1));
  shutdown->send(true);
  gate.open();
  // The start-up runs to its end, the tasks run, and the life leaves without
  // waiting out its hour.
  stop_ok();
  EXPECT_EQ(life_count(), 1u);
  EXPECT_EQ(logged("agent starting"), 1u);
  EXPECT_EQ(logged("agent stopped"), 1u);
  EXPECT_EQ(count(kHeartbeatRoute), 2u) << "the first and the last";
  EXPECT_EQ(ticks.load(), 0);
}

TEST_F(AgentLife, ReleasedSenderStopsAtOnce) {
  options.tick = std::chrono::hours(1);
  ready();
  start();
  ASSERT_TRUE(running());
  shutdown.reset();
  Result<void> ended = finish();
  EXPECT_TRUE(ended) << ended.error().chain();
  EXPECT_EQ(logged("agent stopped"), 1u);
}

// --- mends ---------------------------------------------------------------------

// A `watch add` written while the life starts: the life's save of the server's
// settings keeps it, and the first tick reloads it, whether or not the
// server's settings needed saving.
TEST_F(AgentLife, WatchAddedDuringStartUpIsKeptAndWatched) {
  for (const bool server_changed : {true, false}) {
    SCOPED_TRACE(server_changed ? "server settings changed" : "server settings equal");
    config.watches = {watch_of(watch_dir)};
    ready();
    server.set_instrument(server_changed ? Json{{"id", 7}, {"name", "renamed"}} : Json{{"id", 7}, {"name", "HPLC"}});
    gate.close();
    const std::size_t lives_before = life_count();
    logs.clear();
    start();
    ASSERT_TRUE(gate.wait_arrived(static_cast<int>(lives_before) + 1));

    const fs::path added = root / ("added-" + std::to_string(lives_before));
    fs::create_directories(added);
    AgentConfig on_disk = *stored_config();
    add_or_replace_watch(on_disk, watch_of(added));
    write_config(on_disk);
    gate.open();

    ASSERT_TRUE(running(lives_before + 1));
    ASSERT_TRUE(eventually([&] { return logged("folder list changed") == 1; })) << "reloaded at the first tick";
    EXPECT_EQ(logs.starting("folder list changed")[0].field("folders"), "2");
    auto stored = stored_config();
    ASSERT_EQ(stored->watches.size(), 2u) << "the life's save kept the new watch";
    EXPECT_EQ(stored->instrument->name, server_changed ? "renamed" : "HPLC");
    EXPECT_EQ(life()->config_copy().watches.size(), 2u);
    EXPECT_EQ(notifiers.live().size(), 2u);
    stop_ok();
  }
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
            "settings file changed but cannot be read: read " + path_to_text(config_file()));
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

// The start-up's fetch warns of an expiring token as the heartbeat would, so
// that a mark the fetch stores is not taken for one already warned about.
TEST_F(AgentLife, ExpiringTokenWarnsOnceFromTheStartUp) {
  const Json expiring = {{"id", 7}, {"name", "HPLC"}, {"tokenExpiresAt", "2030-01-01T00:00:00Z"},
                         {"tokenExpiringSoon", true}};
  enrol();
  for (const bool stored_mark : {false, true}) {
    SCOPED_TRACE(stored_mark ? "already marked" : "newly marked");
    config.instrument = instrument_from(stored_mark ? expiring : Json{{"id", 7}, {"name", "HPLC"}});
    write_config(config);
    server.set_instrument(expiring);
    logs.clear();
    const std::size_t lives_before = life_count();
    const std::size_t heartbeats = count(kHeartbeatRoute);
    start();
    ASSERT_TRUE(running(lives_before + 1));
    ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= heartbeats + 3; }));
    ASSERT_TRUE(wait_ticks(2));
    stop_ok();
    auto warned = logs.starting("the server says this instrument token expires soon");
    ASSERT_EQ(warned.size(), stored_mark ? 0u : 1u);
    if (!stored_mark) {
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].field("expires"), "2030-01-01T00:00:00Z");
    }
  }
}

// Durations without an upper bound, from the settings and the server, give
// waits that end at the stop instead of overflowing.
TEST_F(AgentLife, EndlessDurationsWaitUntilTheStop) {
  config.watches = {watch_of(watch_dir)};
  config.settle_secs = config.rescan_secs = config.poll_secs = config.heartbeat_secs = kEndless;
  ready();
  server.set_instrument({{"id", 7}, {"name", "HPLC"}, {"heartbeatSeconds", kEndless}});
  options.heartbeat.second = 1s;
  testing::write_bytes(watch_dir / "a.csv", "1");
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= 1; }));
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(count(kHeartbeatRoute), 1u);
  stop_ok();
  EXPECT_EQ(count(kHeartbeatRoute), 2u);
}

// The server's settings without id, stored as null: neither the reloads nor
// the heartbeats take them for new ones, so config.json is written once.
TEST_F(AgentLife, SettingsWithoutIdAreStoredOnce) {
  config.instrument.reset();
  ready();
  server.set_instrument({{"name", "HPLC"}});
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(wait_ticks(2));
  const auto mtime = mtime_of(config_file());
  const std::size_t heartbeats = count(kHeartbeatRoute);
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= heartbeats + 5; }));
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(mtime_of(config_file()), mtime);
  EXPECT_EQ(logged("instrument settings changed"), 0u);
  stop_ok();
}

// The command line and the service hand the product's entry on as a value.
TEST(RunAgent, IsOneFunctionValue) {
  const std::function<Result<void>(fs::path, FlagReceiver, AgentTimings)> runner = run_agent;
  testing::TempDir root("vi-life-entry");
  auto [sender, receiver] = make_flag(false);
  Result<void> ended = runner(root / "data", std::move(receiver), AgentTimings{});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), kNotEnrolledMessage);
  EXPECT_TRUE(fs::is_directory(root / "data" / "logs")) << "the folders are made first";
}

// --- the whole agent ------------------------------------------------------------------

TEST(AgentEndToEnd, DroppedFilesReachTheServer) {
  testing::LogCapture logs;
  testing::TempDir root("vi-life-e2e");
  const fs::path data = root / "data";
  const fs::path watch_dir = root / "exports";
  fs::create_directories(watch_dir);
  testing::FakeServer server;
  const Json instrument = {{"id", 1}, {"name", "HPLC"}, {"limits", {{"singlePutMaxBytes", 4096}}}};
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
    settings->settle_secs = 1;
    settings->rescan_secs = 1;
    ASSERT_TRUE(save_config(config_path(data), *settings));
  }

  AgentTimings timings;
  timings.change_debounce = 50ms;
  timings.retry_base = 50ms;
  timings.retry_max = 500ms;
  LifeOptions options;
  options.tick = 50ms;
  options.heartbeat.second = 10ms;
  std::mutex mutex;
  std::weak_ptr<AgentShared> running;
  options.started = [&](const std::shared_ptr<AgentShared>& shared) {
    std::lock_guard lock(mutex);
    running = shared;
  };
  auto [shutdown, receiver] = make_flag(false);
  std::future<Result<void>> agent = std::async(std::launch::async, [&, rx = std::move(receiver)]() mutable {
    return run_agent_with(data, std::move(rx), timings, options);
  });

  const std::string small = "sample,value\nA1,0.25\n";
  const std::string large = testing::pattern_bytes(10'000, 7);
  testing::write_bytes(watch_dir / "small.csv", small);
  fs::create_directories(watch_dir / "run1");
  testing::write_bytes(watch_dir / "run1" / "large.raw", large);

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

  auto store = open_queue_store(data / "queue.sqlite");
  ASSERT_TRUE(store) << store.error().chain();
  const ItemState all[] = {ItemState::Queued, ItemState::Done, ItemState::Failed, ItemState::Skipped,
                           ItemState::Superseded};
  auto rows = (*store)->list_items(all, 100);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const QueueItem& row : *rows) EXPECT_EQ(row.state, ItemState::Done) << row.remote_path;

  const Json status = Json::parse(testing::read_bytes(data / "status.json"), nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  EXPECT_EQ(status["heartbeatOk"], true);
  EXPECT_EQ(status["heartbeat"]["queueLength"], 0);
  EXPECT_EQ(status["heartbeat"]["failedCount"], 0);
  EXPECT_FALSE(status["heartbeat"]["lastUploadAt"].is_null());
  EXPECT_TRUE(status["status"]["uploading"].is_null());
  EXPECT_TRUE(status["status"]["revoked"].is_null());
  ASSERT_EQ(status["status"]["watching"].size(), 1u);
  EXPECT_EQ(status["status"]["watching"][0]["reachable"], true);
  EXPECT_EQ(logs.starting("uploaded").size(), 2u);
}

}  // namespace
}  // namespace vi
