/*
 * Tests the heartbeat against the scripted server of UploadEnv. The Heartbeat fixture builds an
 * AgentShared on demand with make(), filters recorded requests down to heartbeats, and reads
 * config.json and status.json back. Direct calls to send_heartbeat check the body, the take-over
 * and saving of settings, failures and the status file. start() runs heartbeat_task on its own
 * thread with the fixture's stop flag, and TearDown drops the sender so any running task ends. Two
 * parameterised suites check heartbeat_interval and warn_if_token_expiring case by case.
 */
#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <string>

#include "api/calls.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/host.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/status_file.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::RecordedRequest;
using testing::eventually;
using testing::ScriptedAnswer;

const std::string kHeartbeat = "/api/instrument/heartbeat";
// The largest count, used to give an interval beyond any duration so that a task waits until it is
// stopped.
constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

// Settings holding only a name, with every other field unset.
InstrumentConfig named(std::string name) {
  InstrumentConfig i;
  i.name = std::move(name);
  return i;
}

// Settings as config.json gives them back: an id that was none reads as null.
InstrumentConfig as_stored(InstrumentConfig i) {
  // Only an absent id becomes null; an id that is present stays as it is.
  if (!i.id) i.id = json::Value(nullptr);
  return i;
}

class Heartbeat : public ::testing::Test {
 protected:
  // Points the agent at the fake server before any make(), so every AgentShared built here talks
  // to it.
  Heartbeat() { config.server = env.server.base_url(); }

  // Builds the shared state from the fixture's config at call time, so a test adjusts config
  // first. A given ApiClient replaces env.api, for example to reach an address with no server.
  AgentShared& make(std::optional<ApiClient> api = std::nullopt) {
    shared = std::make_shared<AgentShared>(env.store, env.root, config, AgentTimings{}, api ? *api : env.api);
    return *shared;
  }

  // Drops the server's other recorded requests, so every count in these tests is of heartbeats
  // alone.
  std::vector<RecordedRequest> heartbeats() const {
    std::vector<RecordedRequest> out;
    for (auto& r : env.server.requests()) {
      if (r.path == kHeartbeat) out.push_back(std::move(r));
    }
    return out;
  }

  fs::path config_file() const { return config_path(env.root); }
  fs::path status_file() const { return status_path(env.root); }

  Json status_json() const {
    // Parses without throwing; an unparsable file fails the expectation and prints the file's
    // bytes.
    Json parsed = Json::parse(testing::read_bytes(status_file()), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << testing::read_bytes(status_file());
    return parsed;
  }

  std::optional<InstrumentConfig> stored_instrument() {
    auto loaded = load_config(config_file());
    EXPECT_TRUE(loaded) << loaded.error().chain();
    return loaded ? loaded->instrument : std::nullopt;
  }

  // --- the task ---
  void start(HeartbeatPace pace = {}) {
    // Builds the shared state only when the test has not already done so.
    if (!shared) make();
    // The task gets its own receiver from the fixture's sender, so stop_tx->send(true) or
    // resetting stop_tx stops it.
    FlagReceiver rx = stop_tx->subscribe();
    // Runs the blocking task on a real thread, so its waits and heartbeats go on while the test
    // checks them.
    task = std::async(std::launch::async, [this, rx, pace]() mutable { heartbeat_task(shared, std::move(rx), pace); });
  }
  // A bounded wait, so a task that never ends fails the test instead of hanging it.
  bool ended(std::chrono::milliseconds bound = 20s) { return task.wait_for(bound) == std::future_status::ready; }

  void TearDown() override {
    if (task.valid()) {
      stop_tx.reset();  // ends the task's wait whatever it was doing
      task.wait();
    }
  }

  // Declared first, so the capture exists before the environment and the shared state are built.
  testing::LogCapture logs;
  testing::UploadEnv env;
  AgentConfig config;
  std::shared_ptr<AgentShared> shared;
  StatusFileLog status_log;
  std::pair<FlagSender, FlagReceiver> flag = make_flag();
  // Held in an optional so that a test or TearDown can destroy the sender, which the task treats
  // as a stop.
  std::optional<FlagSender> stop_tx{std::move(flag.first)};
  std::future<void> task;
};

// --- the body -------------------------------------------------------------------

TEST_F(Heartbeat, BodyOfABusyAgent) {
  // Two queued items of 10 and 20 bytes plus one failed item give queueLength 2, queueBytes 30 and
  // failedCount 1, so the failed item is left out of both queue figures.
  env.queue_file("a.raw", std::string(10, 'a'));
  env.queue_file("b.raw", std::string(20, 'b'));
  QueueItem failed = env.queue_file("c.raw", std::string(5, 'c'));
  ASSERT_TRUE(env.store->set_item_state(failed.id, ItemState::Failed, "refused"));
  ASSERT_TRUE(env.store->set_meta("last_upload_at", "2026-01-02T03:04:05.678Z"));
  make().with_status([](AgentStatus& s) {
    s.uploading = UploadProgress{"run/b.raw", 5, 20};
    s.paused_reason = "quota";
    s.last_error = std::string(600, 'e');
    // Set in the live status but absent from the expected body below: revoked is not part of the
    // heartbeat.
    s.revoked = "not sent";
    s.watching = {{"/data/a", "events", true}, {"//srv/share", "poll", false}};
  });

  send_heartbeat(*shared, status_log);

  auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 1u);
  const Json expected = Json::parse(R"({"agentVersion":"0.1.0","hostname":"","queueLength":2,"queueBytes":30,
      "lastError":"","pausedReason":"quota","os":"","failedCount":1,
      "uploading":{"path":"run/b.raw","sent":5,"size":20},"lastUploadAt":"2026-01-02T03:04:05.678Z","paused":true,
      "watching":[{"folder":"/data/a","mode":"events","reachable":true},
                  {"folder":"//srv/share","mode":"poll","reachable":false}]})");
  Json want = expected;
  // The host name and OS differ between machines, so the expectation takes them from the same
  // platform calls.
  want["hostname"] = platform::machine_name();
  want["os"] = std::string(platform::os_name());
  // The 600-character error arrives cut to 499 characters followed by the suffix.
  want["lastError"] = std::string(499, 'e') + "\xE2\x80\xA6";
  EXPECT_EQ(Json::parse(sent[0].body), want);
  // Keys in their order, compact.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"agentVersion":"0.1.0","hostname":)")) << sent[0].body;
  // Both headers come from env.api on each call, not from the body.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(sent[0].header("X-Client-Type"), "instrument-agent");
  // status.json holds the same body.
  EXPECT_EQ(status_json()["heartbeat"], want);
}

TEST_F(Heartbeat, BodyOfAnIdleAgent) {
  send_heartbeat(make(), status_log);
  auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as exact text: with nothing queued, unset fields are sent as null rather than left
  // out, and watching as an empty array.
  EXPECT_EQ(sent[0].body, R"({"agentVersion":"0.1.0","hostname":)" + Json(platform::machine_name()).dump() +
                              R"(,"queueLength":0,"queueBytes":0,"lastError":null,"pausedReason":null,"os":")" +
                              std::string(platform::os_name()) +
                              R"(","failedCount":0,"uploading":null,"lastUploadAt":null,"paused":false,"watching":[]})");
}

TEST_F(Heartbeat, FailingQueueStoreStillSendsWithZeroCounts) {
  env.queue_file("a.raw", "abc");
  ASSERT_TRUE(env.store->set_meta("last_upload_at", "2026-01-02T03:04:05.678Z"));
  // Dropping both tables makes the queue counts and the meta read fail, so the body falls back to
  // zeros and a null lastUploadAt while the heartbeat itself still succeeds.
  env.sql("DROP TABLE items");
  env.sql("DROP TABLE meta");
  send_heartbeat(make(), status_log);
  auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 1u);
  Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["queueLength"], 0);
  EXPECT_EQ(body["queueBytes"], 0);
  EXPECT_EQ(body["failedCount"], 0);
  EXPECT_TRUE(body["lastUploadAt"].is_null());
  EXPECT_EQ(status_json()["heartbeatOk"], true);
}

// --- the interval -----------------------------------------------------------------

struct IntervalCase {
  std::string name;
  std::optional<std::optional<std::uint64_t>> heartbeat_seconds;  // outer none: no instrument settings
  std::uint64_t heartbeat_secs;
  std::chrono::nanoseconds second;
  std::chrono::nanoseconds want;
};

class HeartbeatInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(HeartbeatInterval, FromTheSettings) {
  const IntervalCase& c = GetParam();
  AgentConfig config;
  config.heartbeat_secs = c.heartbeat_secs;
  if (c.heartbeat_seconds) {
    config.instrument = InstrumentConfig{};
    config.instrument->heartbeat_seconds = *c.heartbeat_seconds;
  }
  EXPECT_EQ(heartbeat_interval(config, HeartbeatPace{c.second}), c.want);
}

// Each case is named after its name field in the test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatInterval,
    ::testing::Values(IntervalCase{"NoInstrument", std::nullopt, 60, 1s, 60s},
                      IntervalCase{"NoServerValue", std::optional<std::uint64_t>(), 60, 1s, 60s},
                      IntervalCase{"ServerZero", std::optional<std::uint64_t>(0), 60, 1s, 60s},
                      IntervalCase{"ServerValue", std::optional<std::uint64_t>(30), 60, 1s, 30s},
                      IntervalCase{"Shortened", std::optional<std::uint64_t>(30), 60, 1ms, 30ms},
                      // Beyond what a duration holds: the longest wait, never an overflow.
                      IntervalCase{"ServerEndless", std::optional<std::uint64_t>(kEndless), 60, 1s,
                                   std::chrono::nanoseconds::max()},
                      IntervalCase{"ServerJustTooLong", std::optional<std::uint64_t>(9'223'372'037), 60, 1s,
                                   std::chrono::nanoseconds::max()},
                      IntervalCase{"SettingsEndless", std::nullopt, kEndless, 1s, std::chrono::nanoseconds::max()}),
    [](const auto& info) { return info.param.name; });

// --- the answer -------------------------------------------------------------------

TEST_F(Heartbeat, AnswerWithoutSettingsChangesNothing) {
  // An answer with no instrument: the settings in memory stay, and config.json is never created.
  env.server.set_instrument(nullptr);
  config.instrument = named("kept");
  send_heartbeat(make(), status_log);
  EXPECT_EQ(shared->config_copy().instrument, named("kept"));
  EXPECT_FALSE(fs::exists(config_file()));
  Json status = status_json();
  EXPECT_EQ(status["heartbeatOk"], true);
  EXPECT_TRUE(status["heartbeatError"].is_null());
}

TEST_F(Heartbeat, NewSettingsAreTakenOverAndSavedOnlyWhenTheyDiffer) {
  // A baseline config.json, so that the saved instrument can be read back from it.
  ASSERT_TRUE(save_config(config_file(), config));
  env.server.set_instrument({{"id", 7}, {"name", "HPLC"}, {"heartbeatSeconds", 30}});
  send_heartbeat(make(), status_log);

  InstrumentConfig want = named("HPLC");
  want.id = json::Value(7);
  want.heartbeat_seconds = 30;
  EXPECT_EQ(shared->config_copy().instrument, want);
  EXPECT_EQ(stored_instrument(), want);
  auto changed = logs.starting("instrument settings changed on the server");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].level, log::Level::Info);
  EXPECT_EQ(changed[0].field("name"), "HPLC");

  // The same settings again: nothing is written.
  fs::remove(config_file());
  logs.clear();
  send_heartbeat(*shared, status_log);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(logs.starting("instrument settings changed").empty());

  // A difference in the id alone is a change, as 7.0 is not 7.
  env.server.set_instrument({{"id", 7.0}, {"name", "HPLC"}, {"heartbeatSeconds", 30}});
  send_heartbeat(*shared, status_log);
  ASSERT_EQ(logs.starting("instrument settings changed").size(), 1u);
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_EQ(status_json()["heartbeatOk"], true);
}

// config.json writes an absent id as null. Settings read back from it (as the
// life's reload does) are still those of an answer without id: the next
// heartbeat neither logs a change nor writes the file, or every heartbeat
// would rewrite config.json and every reload bring the change back.
TEST_F(Heartbeat, SettingsWithoutIdReadBackFromTheFileAreNoChange) {
  ASSERT_TRUE(save_config(config_file(), config));
  env.server.set_instrument({{"name", "HPLC"}, {"heartbeatSeconds", 30}});
  send_heartbeat(make(), status_log);
  ASSERT_EQ(logs.starting("instrument settings changed on the server").size(), 1u);

  auto reloaded = load_config(config_file());
  ASSERT_TRUE(reloaded) << reloaded.error().chain();
  ASSERT_TRUE(reloaded->instrument);
  EXPECT_EQ(reloaded->instrument->id, json::Value(nullptr)) << "what the file gives back";
  {
    // Puts the reloaded settings in force under the write lock, as a reload would.
    std::unique_lock lock(shared->config_mutex);
    shared->config = *reloaded;
  }
  fs::remove(config_file());
  logs.clear();
  send_heartbeat(*shared, status_log);
  EXPECT_TRUE(logs.starting("instrument settings changed").empty());
  EXPECT_FALSE(fs::exists(config_file())) << "nothing written";
  EXPECT_EQ(shared->config_copy().instrument, reloaded->instrument) << "the settings in force stay";

  // A real id where the file holds null is a change.
  env.server.set_instrument({{"id", 3}, {"name", "HPLC"}, {"heartbeatSeconds", 30}});
  send_heartbeat(*shared, status_log);
  EXPECT_EQ(logs.starting("instrument settings changed").size(), 1u);
  EXPECT_TRUE(fs::exists(config_file()));
}

TEST_F(Heartbeat, NewSettingsWithoutANameLogADash) {
  // Settings with no name are still a change, and the log's name field reads "-".
  env.server.set_instrument({{"paused", true}});
  send_heartbeat(make(), status_log);
  auto changed = logs.starting("instrument settings changed on the server");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("name"), "-");
}

// Another writer (a `watch add` of the command line) replaced config.json since
// the life loaded it: storing the server's settings keeps that writer's change.
TEST_F(Heartbeat, SavingTheSettingsKeepsWhatAnotherWriterStored) {
  WatchConfig first;
  first.folder = env.root / "first";
  config.watches = {first};
  ASSERT_TRUE(save_config(config_file(), config));
  make();

  // Written after make(), so the shared state holds only the first watch while the file holds two
  // watches and a different settle_secs.
  AgentConfig on_disk = config;
  WatchConfig added;
  added.folder = env.root / "added";
  on_disk.watches.push_back(added);
  on_disk.settle_secs = 99;
  ASSERT_TRUE(save_config(config_file(), on_disk));

  env.server.set_instrument({{"name", "HPLC"}});
  send_heartbeat(*shared, status_log);

  auto stored = load_config(config_file());
  ASSERT_TRUE(stored) << stored.error().chain();
  ASSERT_EQ(stored->watches.size(), 2u);
  EXPECT_EQ(stored->watches[1].folder, added.folder);
  EXPECT_EQ(stored->settle_secs, 99u);
  EXPECT_EQ(stored->instrument, as_stored(named("HPLC")));
  // Settings in memory other than the instrument's wait for the reload.
  EXPECT_EQ(shared->config_copy().watches.size(), 1u);
  EXPECT_EQ(shared->config_copy().instrument, named("HPLC"));
}

TEST_F(Heartbeat, SavingOverADamagedFileWritesTheSettingsInForce) {
  WatchConfig first;
  first.folder = env.root / "first";
  config.watches = {first};
  // An unparsable config.json: the save writes the settings in memory, keeping their single watch,
  // and logs no save warning.
  testing::write_bytes(config_file(), "{ damaged");
  env.server.set_instrument({{"name", "HPLC"}});
  send_heartbeat(make(), status_log);

  auto stored = load_config(config_file());
  ASSERT_TRUE(stored) << stored.error().chain();
  ASSERT_EQ(stored->watches.size(), 1u);
  EXPECT_EQ(stored->instrument, as_stored(named("HPLC")));
  EXPECT_TRUE(logs.starting("save settings").empty());
}

TEST_F(Heartbeat, SettingsThatCannotBeSavedStayInForce) {
  ASSERT_TRUE(save_config(config_file(), config));
  const std::string before = testing::read_bytes(config_file());
  // A non-empty folder at the path the save writes through makes the save fail, leaving
  // config.json byte for byte as it was.
  fs::create_directories(env.root / "config.tmp-write" / "x");
  env.server.set_instrument({{"name", "HPLC"}, {"heartbeatSeconds", 5}});
  send_heartbeat(make(), status_log);

  auto warned = logs.starting("save settings: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(warned[0].message.starts_with("save settings: write " + path_to_text(config_file()) + ": "))
      << warned[0].message;
  EXPECT_EQ(testing::read_bytes(config_file()), before);
  // The 5 s interval shows that the unsaved server value is in force.
  EXPECT_EQ(heartbeat_interval(shared->config_copy()), 5s);
  EXPECT_EQ(status_json()["heartbeatOk"], true);

  // The same answer again is no change and is not saved again.
  logs.clear();
  send_heartbeat(*shared, status_log);
  EXPECT_TRUE(logs.starting("save settings").empty());
  EXPECT_TRUE(logs.starting("instrument settings changed").empty());
}

// --- the expiry warning ----------------------------------------------------------

struct ExpiryCase {
  std::string name;
  std::optional<std::optional<bool>> stored;  // outer none: no stored settings
  std::optional<bool> fresh;
  std::optional<std::string> expires_at;
  std::optional<std::string> want;  // the `expires` field of the warning, none: no warning
};

class ExpiryWarning : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiryWarning, ComesWhenTheMarkAppears) {
  const ExpiryCase& c = GetParam();
  // A local capture, since this suite has no fixture.
  testing::LogCapture logs;
  std::optional<InstrumentConfig> stored;
  if (c.stored) {
    stored = InstrumentConfig{};
    stored->token_expiring_soon = *c.stored;
  }
  InstrumentConfig fresh;
  fresh.token_expiring_soon = c.fresh;
  fresh.token_expires_at = c.expires_at;
  warn_if_token_expiring(stored, fresh);

  auto warned = logs.events();
  if (!c.want) {
    EXPECT_TRUE(warned.empty());
    return;
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, log::kAgent);
  EXPECT_EQ(warned[0].message, "the server says this instrument token expires soon");
  EXPECT_EQ(warned[0].field("expires"), *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryWarning,
    ::testing::Values(
        ExpiryCase{"NothingStored", std::nullopt, true, "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z"},
        ExpiryCase{"StoredWithoutMark", std::optional<bool>(), true, "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z"},
        ExpiryCase{"StoredFalse", std::optional<bool>(false), true, std::nullopt, "-"},
        ExpiryCase{"AlreadyMarked", std::optional<bool>(true), true, "2026-02-01T00:00:00Z", std::nullopt},
        ExpiryCase{"NotMarked", std::nullopt, false, "2026-02-01T00:00:00Z", std::nullopt},
        ExpiryCase{"MarkAbsent", std::optional<bool>(false), std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(Heartbeat, ExpiryWarningComesOnce) {
  // The held settings have no mark, so the first answer warns once and takes the mark over; the
  // second answer compares against it and stays silent.
  config.instrument = named("HPLC");
  env.server.set_instrument({{"name", "HPLC"}, {"tokenExpiringSoon", true}, {"tokenExpiresAt", "2026-02-01T00:00:00Z"}});
  send_heartbeat(make(), status_log);
  send_heartbeat(*shared, status_log);
  auto warned = logs.starting("the server says this instrument token expires soon");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("expires"), "2026-02-01T00:00:00Z");
  // The taken-over mark also reaches config.json.
  EXPECT_EQ(stored_instrument()->token_expiring_soon, true);
}

// --- failures ---------------------------------------------------------------------

TEST_F(Heartbeat, RejectedTokenMarksRevokedEveryTime) {
  // The server now expects a different token, so the agent's token is rejected as unauthorized.
  env.server.set_token("another-token");
  send_heartbeat(make(), status_log);

  const std::string message = "heartbeat: the instrument token is not valid";
  EXPECT_EQ(shared->status_copy().revoked, message);
  auto rejected = logs.starting("heartbeat: the instrument token was rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, log::Level::Error);
  EXPECT_EQ(rejected[0].message, "heartbeat: the instrument token was rejected (" + message + ")");
  Json status = status_json();
  EXPECT_EQ(status["heartbeatOk"], false);
  EXPECT_EQ(status["heartbeatError"], message);
  EXPECT_EQ(status["status"]["revoked"], message);

  // Again at the next heartbeat, replacing an earlier text.
  shared->with_status([](AgentStatus& s) { s.revoked = "earlier"; });
  send_heartbeat(*shared, status_log);
  EXPECT_EQ(shared->status_copy().revoked, message);
  EXPECT_EQ(logs.starting("heartbeat: the instrument token was rejected").size(), 2u);
}

TEST_F(Heartbeat, OtherFailuresOnlyLogAtDebug) {
  // A 503 is not a rejected token: one DEBUG line, no revoked mark, and the settings kept.
  env.server.script("POST", kHeartbeat, ScriptedAnswer::error(503, "UNAVAILABLE", "down for maintenance"));
  config.instrument = named("kept");
  send_heartbeat(make(), status_log);

  auto logged = logs.events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Debug);
  // The prefix appears twice because the log line adds "heartbeat: " to the error's display text,
  // which already starts with it.
  EXPECT_EQ(logged[0].message, "heartbeat: heartbeat: down for maintenance");
  Json status = status_json();
  EXPECT_EQ(status["heartbeatOk"], false);
  EXPECT_EQ(status["heartbeatError"], "heartbeat: down for maintenance");
  EXPECT_TRUE(status["status"]["revoked"].is_null());
  EXPECT_EQ(shared->config_copy().instrument, named("kept"));
}

TEST_F(Heartbeat, UnreachableServerIsRecordedInTheStatusFile) {
  auto client = build_http_client(5s);
  ASSERT_TRUE(client);
  // Port 1 on loopback, where the connection is expected to be refused, so the recorded error is a
  // connect failure.
  send_heartbeat(make(ApiClient(*client, "http://127.0.0.1:1", "test-token")), status_log);
  Json status = status_json();
  EXPECT_EQ(status["heartbeatOk"], false);
  EXPECT_TRUE(status["heartbeatError"].get<std::string>().starts_with("heartbeat: could not connect: "))
      << status["heartbeatError"];
}

// Written after every attempt, whatever its outcome.
TEST_F(Heartbeat, StatusFileAfterEveryAttempt) {
  make().with_status([](AgentStatus& s) { s.paused_reason = "paused"; });
  // A UTC time in whole seconds.
  const std::regex at(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (bool ok : {true, false, true, false}) {
    if (!ok) env.server.script("POST", kHeartbeat, ScriptedAnswer::error(500, "", "boom"));
    // Each round deletes the file, so every check sees a fresh write from that attempt.
    fs::remove(status_file());
    send_heartbeat(*shared, status_log);
    Json status = status_json();
    EXPECT_EQ(status["heartbeatOk"], ok);
    EXPECT_EQ(status["heartbeatError"].is_null(), ok);
    EXPECT_EQ(status["agentVersion"], "0.1.0");
    EXPECT_TRUE(std::regex_match(status["at"].get<std::string>(), at)) << status["at"];
    EXPECT_EQ(status["status"]["pausedReason"], "paused");
    EXPECT_EQ(status["heartbeat"]["paused"], true);
  }
}

// status.json stays best effort, but a snapshot that silently stays old is
// told: once when writing starts to fail, once when it works again. Here a
// folder stands where the file belongs.
TEST_F(Heartbeat, StatusFileThatCannotBeWrittenIsToldOnceAndSoIsItsReturn) {
  env.server.set_instrument(nullptr);
  make();
  const std::string warning = "status.json cannot be written, so `status` shows an older snapshot: write " +
                              path_to_text(status_file()) + ": ";
  for (int round = 1; round <= 2; ++round) {
    fs::remove(status_file());
    // A non-empty folder at the file's path makes every write fail.
    fs::create_directories(status_file() / "x");
    // Two failing writes in a row still give only one warning.
    send_heartbeat(*shared, status_log);
    send_heartbeat(*shared, status_log);
    auto warned = logs.starting("status.json cannot be written");
    ASSERT_EQ(warned.size(), 1u) << "round " << round;
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].message.starts_with(warning)) << warned[0].message;
    EXPECT_TRUE(fs::is_directory(status_file()));
    logs.clear();

    // Removing the folder lets writing succeed; two successes give a single INFO line.
    fs::remove_all(status_file());
    send_heartbeat(*shared, status_log);
    send_heartbeat(*shared, status_log);
    auto back = logs.events();
    ASSERT_EQ(back.size(), 1u) << "round " << round;
    EXPECT_EQ(back[0].level, log::Level::Info);
    EXPECT_EQ(back[0].message, "status.json is written again");
    EXPECT_EQ(status_json()["heartbeatOk"], true);
    logs.clear();
  }
  // Two rounds of four heartbeats each: the eight requests show that no heartbeat was skipped
  // while the file failed.
  EXPECT_EQ(heartbeats().size(), 8u) << "the heartbeat goes on";
}

// --- the task ---------------------------------------------------------------------

TEST_F(Heartbeat, StopAlreadySetGivesTheFirstAndTheLastHeartbeat) {
  // An endless interval ensures that only the first and the last heartbeat can be sent.
  config.heartbeat_secs = kEndless;
  // Set before the start, so the first wait returns at once.
  stop_tx->send(true);
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(heartbeats().size(), 2u);
  EXPECT_TRUE(fs::exists(status_file()));
}

// The longest interval there is still ends at the stop, with the last heartbeat.
TEST_F(Heartbeat, EndlessIntervalWaitsUntilTheStop) {
  env.server.set_instrument({{"heartbeatSeconds", kEndless}});
  config.heartbeat_secs = kEndless;
  start();
  // The status file's presence shows that the first heartbeat has finished before the stop is
  // sent.
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file()); }));
  stop_tx->send(true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(heartbeats().size(), 2u);
}

TEST_F(Heartbeat, ReleasedSenderEndsTheTaskWithALastHeartbeat) {
  config.heartbeat_secs = kEndless;
  start();
  // Waits for the first request and then destroys the sender, which the task handles as a stop.
  ASSERT_TRUE(env.server.wait_for_requests(1));
  stop_tx.reset();
  ASSERT_TRUE(ended());
  EXPECT_EQ(heartbeats().size(), 2u);
}

// The interval is worked out before every wait: the server's value counts from
// the very next one.
TEST_F(Heartbeat, IntervalFromTheLatestAnswer) {
  config.heartbeat_secs = 3'600'000;  // an hour of milliseconds
  env.server.set_instrument({{"heartbeatSeconds", 5}});
  // At 1 ms per second, the server's 5 gives 5 ms waits, so four heartbeats arrive quickly even
  // though heartbeat_secs alone would mean an hour.
  start(HeartbeatPace{1ms});
  ASSERT_TRUE(eventually([&] { return heartbeats().size() >= 4; })) << heartbeats().size();

  // Back to the settings' own interval when the server sends 0.
  env.server.set_instrument({{"heartbeatSeconds", 0}});
  // Waits until the 0 has been taken over, so the next wait falls back to heartbeat_secs.
  ASSERT_TRUE(eventually([&] { return shared->config_copy().instrument->heartbeat_seconds == 0u; }));
  const std::size_t sent = heartbeats().size();
  stop_tx->send(true);
  ASSERT_TRUE(ended());
  // The interval is an hour again: only the last heartbeat follows.
  EXPECT_EQ(heartbeats().size(), sent + 1);
}

TEST_F(Heartbeat, HeartbeatSecsWithoutServerValue) {
  config.heartbeat_secs = 5;
  env.server.set_instrument(nullptr);
  // With no server settings, heartbeat_secs 5 at a 1 ms pace gives 5 ms between heartbeats.
  start(HeartbeatPace{1ms});
  ASSERT_TRUE(eventually([&] { return heartbeats().size() >= 4; })) << heartbeats().size();
}

}  // namespace
}  // namespace vi
