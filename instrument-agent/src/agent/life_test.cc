// A life from its start to its end: start-up, the settings fetch, stopping.
#include <gtest/gtest.h>

#include "agent/life_test_fixture.h"

namespace vi::life_test {
namespace {

// --- start-up ---------------------------------------------------------------------

TEST_F(AgentLife, RunsUntilStoppedAndLeavesInOrder) {
  config.watches = {watch_of(watch_dir)};
  ready();
  start();
  // Waits until the `started` callback set in the fixture has recorded at least one life. Only a
  // life that got through its start-up is counted.
  ASSERT_TRUE(running());
  // Collects the captured log events whose message begins with this text. The fields of an event
  // are read back as text, which is why the watch count below is compared with "1".
  auto started = logs.starting("agent starting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::Info);
  EXPECT_EQ(started[0].field("version"), "0.1.0");
  EXPECT_EQ(started[0].field("instrument"), "HPLC");
  EXPECT_EQ(started[0].field("folders"), "1");
  // Holds only folders whose `watch` call succeeded. The list is sorted, so it can be compared
  // with a one-item vector.
  EXPECT_EQ(notifiers.live(), std::vector<std::string>{path_to_text(watch_dir)});
  // The fixture makes a heartbeat every 50 ms (heartbeat_secs 5 × 10 ms). Two heartbeats show that
  // they repeat, not only that one is sent at start-up.
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= 2; }));
  EXPECT_TRUE(logs.starting("no folders to watch yet").empty());

  // Counted just before the stop, so that the heartbeat sent while stopping shows up as an
  // increase.
  const std::size_t heartbeats = count(kHeartbeatRoute);
  stop_ok();
  EXPECT_GT(count(kHeartbeatRoute), heartbeats) << "a last heartbeat when stopping";
  // Each recording notifier removes its folder from the live list in its destructor. An empty list
  // therefore means that every notifier of the life was destroyed.
  EXPECT_TRUE(notifiers.live().empty()) << "the watchers are dropped";
  EXPECT_EQ(logged("agent stopped"), 1u);
  EXPECT_EQ(logs.events().back().message, "agent stopped") << "after the tasks have ended";
  // `lives` holds weak pointers. `life()` gets null once nothing holds the newest life's shared
  // state any more.
  EXPECT_EQ(life(), nullptr) << "nothing of the life is held any more";
  EXPECT_EQ(status_json()["heartbeatOk"], true);
}

// The fixture's settings have no watches, so this start has nothing to watch.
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

// One row of the table below. `arrange` prepares this case's own data folder through the fixture,
// and `check` inspects the error that ended the agent.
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
         // The settings are written but no token is, so the token file itself is what fails to
         // read.
         t.write_config(t.config);
         testing::write_bytes(token_path(t.data), "WQ");
       },
       [](const Error& e, AgentLife&) { EXPECT_TRUE(e.chain().ends_with("token file is damaged")) << e.chain(); }},
      {"damaged settings",
       [](AgentLife& t) {
         t.enrol();
         // The JSON stops after a key, so the file cannot be parsed at all. That is a different
         // error from settings that parse but break a rule.
         testing::write_bytes(t.config_file(), "{ \"server\": ");
       },
       [](const Error& e, AgentLife& t) {
         EXPECT_EQ(e.message(), path_to_text(t.config_file()) + " is not valid settings JSON");
       }},
      {"invalid settings",
       [](AgentLife& t) {
         t.enrol();
         // The JSON parses, but a zero interval breaks the rule that every interval is at least
         // one second.
         testing::write_bytes(t.config_file(), R"({"rescan_secs": 0})");
       },
       [](const Error& e, AgentLife& t) {
         EXPECT_EQ(e.chain(), path_to_text(t.config_file()) +
                                  ": settle, rescan, poll and heartbeat intervals must be at least 1 second");
       }},
      {"relative watch folder",
       [](AgentLife& t) {
         t.enrol();
         testing::write_bytes(t.config_file(), R"({"watches": [{"folder": "exports"}]})");
       },
       [](const Error& e, AgentLife& t) {
         EXPECT_EQ(e.chain(), path_to_text(t.config_file()) + ": watch folder \"exports\" must be an absolute path");
       }},
      {"a folder in the queue's place",
       [](AgentLife& t) {
         t.ready();
         // Making a child inside the queue's path makes queue.sqlite a directory rather than a
         // file.
         fs::create_directories(queue_path(t.data) / "x");
       },
       [](const Error& e, AgentLife& t) {
         EXPECT_EQ(e.message(), "data folder " + path_to_text(t.data) + " holds queue.sqlite, which is a folder, not a file" +
                                    std::string(kOwnDataFolderHint));
         EXPECT_EQ(t.logged("agent starting"), 0u) << "refused when the folder is taken";
       }},
      {"data folder cannot be made",
       [](AgentLife& t) {
         // A plain file as the parent of the data folder makes creating the folder fail with an OS
         // error.
         testing::write_bytes(t.root / "file", "x");
         t.data = t.root / "file" / "data";
       },
       [](const Error& e, AgentLife&) { EXPECT_NE(e.chain().find("(os error "), std::string::npos) << e.chain(); }},
  };
  // Each case gets a subfolder named after it, so files left by one case never reach the next.
  const fs::path base = data;
  for (const StartUpFailure& c : cases) {
    SCOPED_TRACE(c.name);
    data = base / c.name;
    fs::create_directories(data);
    // Cleared so that the `logged` counts in `check` see only this case.
    logs.clear();
    c.arrange(*this);
    start();
    // No stop is ever sent here, so the result is the one the agent ended with by itself.
    Result<void> ended = finish();
    ASSERT_FALSE(ended);
    c.check(ended.error(), *this);
    // `lives` is never cleared during the loop, so 0 shows that no case, up to and including this
    // one, reached a started life.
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
    // The sender is dropped when the lambda returns. As ReleasedSenderStopsAtOnce shows, a dropped
    // sender acts as a stop.
    auto [sender, receiver] = make_flag(false);
    return std::move(receiver);
  }();
  // Runs on this thread against the same data folder and the same options. If this agent got a
  // life, the `started` callback would record it.
  Result<void> second = run_agent_with(data, std::move(stopped), timings, options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            "another agent is already running on this data folder (" + path_to_text(data) + ")");
  EXPECT_EQ(life_count(), 1u);
  EXPECT_EQ(logged("agent starting"), 1u);
  // No pending-enrolment message is logged, so the lock is refused before any pending code is
  // looked at.
  EXPECT_EQ(logged("pending enrolment"), 0u);
  stop_ok();

  // Once the first has stopped, the next one runs.
  EXPECT_TRUE(fs::exists(agent_lock_path(data)));
  start();
  // `lives` keeps every recorded life, so a second life makes the count 2.
  ASSERT_TRUE(running(2));
  stop_ok();
}

TEST_F(AgentLife, PendingEnrolmentAtStartUp) {
  // Only the settings are written: this PC has no token.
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
  // The refused code's file is removed, so the next start will not try it again.
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data))) << "a refused code is gone";

  // A damaged file on a PC without a token: the end says so, and what to do.
  testing::write_bytes(pending_enrolment_path(data), "{\"code\":");
  logs.clear();
  start();
  ended = finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), "this PC is not enrolled yet, and " + path_to_text(pending_enrolment_path(data)) +
                                       " is damaged: remove it, then run `vestrana-instrument enroll <code>` with a "
                                       "code from Settings > Instruments");
  EXPECT_EQ(logged("pending enrolment failed: "), 1u);

  // A damaged file with a token: logged, and the life runs.
  testing::write_bytes(pending_enrolment_path(data), "{\"code\":");
  // With a token now present, the same damaged pending file is only logged, and the start goes on.
  enrol();
  logs.clear();
  start();
  // Neither earlier start reached a life, so the first life recorded is this one.
  ASSERT_TRUE(running(1));
  ASSERT_EQ(logged("pending enrolment failed: "), 1u);
  stop_ok();

  // A good code gives this very life its token: no restart.
  fs::remove(token_path(data));
  server.add_enrolment_code("GOOD-1", "fresh-token", {{"id", 7}, {"name", "HPLC"}});
  // Makes the server accept the token that the code hands out, for the requests that follow.
  server.set_token("fresh-token");
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "GOOD-1"));
  logs.clear();
  start();
  ASSERT_TRUE(running(2));
  // A few ticks let the life run with its new token before the checks.
  ASSERT_TRUE(wait_ticks(3));
  // Still two lives: the token was taken up inside the running life, not by starting again.
  EXPECT_EQ(life_count(), 2u);
  EXPECT_EQ(logged("new instrument token"), 0u);
  EXPECT_EQ(logged("enrolled with the pending code"), 1u);
  EXPECT_FALSE(fs::exists(pending_enrolment_path(data)));
  // Not revoked: the server accepted the token that came from the pending code.
  EXPECT_FALSE(life()->status_copy().revoked);
  stop_ok();
}

// --- the settings fetch -------------------------------------------------------

struct FetchCase {
  std::string name;
  std::optional<Json> stored;  // the instrument settings in config.json
  Json answer;                 // what the server holds (null: none)
  // Whether config.json should be rewritten after the life's fetch.
  bool rewritten;
};

TEST_F(AgentLife, FetchedSettingsAreSavedOnlyWhenTheyDiffer) {
  // The variants differ from `base` in one place each: `expiring` and `expiring_now` differ only
  // in `tokenExpiringSoon`, and `other_limit` has `partSize` 11 instead of 10.
  const Json base = {{"id", 7}, {"name", "HPLC"}, {"limits", {{"maxFileBytes", 100}, {"partSize", 10}}}};
  Json expiring = base;
  expiring["tokenExpiringSoon"] = false;
  Json expiring_now = base;
  expiring_now["tokenExpiringSoon"] = true;
  Json other_limit = base;
  other_limit["limits"]["partSize"] = 11;
  const Json no_id = {{"name", "HPLC"}};
  // "id only" shows that a null id counts as no id. "a real id" shows that id 0 counts as a
  // change. When nothing is stored, a write happens even when the server answers with nothing.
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
  // An unusual value, checked after each rewrite to show the rest of the file is kept.
  config.settle_secs = 17;
  enrol();
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset first, so a case with nothing stored does not carry over the previous case's
    // instrument.
    config.instrument.reset();
    if (c.stored) config.instrument = instrument_from(*c.stored);
    write_config(config);
    const std::string before = testing::read_bytes(config_file());
    // `write_config` gives each write its own fixed time. Any write by the agent changes this time
    // as well as the bytes.
    const auto mtime = mtime_of(config_file());
    server.set_instrument(c.answer);
    // Lives add up across the cases, so the wait is for one more life than before.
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
    // A null answer is compared as empty instrument settings.
    const InstrumentConfig fetched = c.answer.is_null() ? InstrumentConfig{} : instrument_from(c.answer);
    EXPECT_TRUE(same_as_stored(stored->instrument, fetched));
    EXPECT_EQ(stored->settle_secs, 17u) << "the rest of the file stays";
    EXPECT_EQ(stored->watches.size(), 1u);
  }
  // Checked over all cases at once: only the start-up fetch wrote anything, and no heartbeat
  // reported a change.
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
  // The 3 s delay is far past the 500 ms deadline of the time-out case.
  slow.delay = 3s;
  ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"instrument":{"name":"cut short, this is"}})");
  cut.cut_after = 10;
  const std::string prefix = "could not fetch settings from the server, continuing offline: config: ";
  // The cut-body case checks only the common prefix, since the text after it is not fixed.
  const std::vector<Case> cases = {
      {"5xx", ScriptedAnswer::error(503, "UNAVAILABLE", "down for maintenance"), prefix + "down for maintenance"},
      {"malformed", ScriptedAnswer::json(200, "{\"instrument\": [1,"),
       prefix + "unexpected answer: error decoding response body"},
      {"cut body", cut, prefix},
      {"past its time-out", slow, prefix + "timed out", 500ms},
      {"down", std::nullopt, prefix + "could not connect"},
  };
  config.instrument = instrument_from({{"name", "stored"}});
  // Without this, a heartbeat could bring settings and make the final "nothing saved" check fail.
  server.set_instrument(nullptr);  // nor do the heartbeats bring settings
  enrol();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig settings = config;
    if (!c.answer) settings.server = "http://127.0.0.1:1";
    write_config(settings);
    // Only the config route is scripted. The heartbeats and other requests keep the server's
    // normal answers.
    server.clear_script();
    if (c.answer) server.script("GET", kConfigRoute, *c.answer);
    // The deadline of the API requests for this case.
    options.api.standard = c.deadline;
    logs.clear();
    const std::size_t lives_before = life_count();
    start();
    ASSERT_TRUE(running(lives_before + 1));
    auto warned = logs.starting("could not fetch settings from the server, continuing offline: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].message.starts_with(c.warning)) << warned[0].message;
    // The `instrument` field of the start-up log carries the stored name. This shows that the
    // stored settings are the ones in force.
    EXPECT_EQ(logs.starting("agent starting")[0].field("instrument"), "stored") << "the stored settings in force";
    EXPECT_FALSE(life()->status_copy().revoked);
    stop_ok();
    EXPECT_TRUE(same_as_stored(stored_config()->instrument, *config.instrument)) << "nothing saved";
  }
}

// --- stopping ----------------------------------------------------------------------

TEST_F(AgentLife, StopDuringStartUpLeavesAtTheFirstTick) {
  // With an hour between ticks, only an early exit at the first tick can end the life within the
  // test.
  options.tick = std::chrono::hours(1);
  ready();
  // The fixture's interceptor holds every config request while the gate is closed.
  gate.close();
  start();
  // The start-up's settings fetch has reached the server and is being held.
  ASSERT_TRUE(gate.wait_arrived(1));
  // The stop is sent while the fetch is held, and only then is the fetch released.
  shutdown->send(true);
  gate.open();
  // The start-up runs to its end, the tasks run, and the life leaves without
  // waiting out its hour.
  stop_ok();
  EXPECT_EQ(life_count(), 1u);
  EXPECT_EQ(logged("agent starting"), 1u);
  EXPECT_EQ(logged("agent stopped"), 1u);
  EXPECT_EQ(count(kHeartbeatRoute), 2u) << "the first and the last";
  // `after_tick` never ran: the life left before completing any tick.
  EXPECT_EQ(ticks.load(), 0);
}

// A stop waits for the upload under way, every remaining part of it: the
// life says so, naming the file and the parts left, so that a person who
// pressed Ctrl+C knows what the agent still does.
TEST_F(AgentLife, AStopThatWaitsForAnUploadSaysWhatIsLeft) {
  config.watches = {watch_of(watch_dir)};
  // With single uploads capped at 1000 bytes and 1000-byte parts, the 3500-byte file goes up in
  // parts of 1000, 1000, 1000 and 500.
  config.max_single_put = 1000;
  server.set_multipart_limits(1000, 0);
  const std::string bytes = testing::pattern_bytes(3500);  // four parts
  testing::write_bytes(watch_dir / "big.raw", bytes);
  // The parts are held back (the fixture opens the gate at its end).
  gate.close();
  // This replaces the fixture's interceptor. Only the part uploads wait at the gate, and the
  // settings fetch is not held.
  server.set_interceptor([this](const httplib::Request& req, httplib::Response&) {
    if (req.method == "PUT" && req.path == "/api/instrument/upload/multipart") gate.pass();
    return false;
  });
  ready();
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(gate.wait_arrived(1)) << "the first part is under way";
  shutdown->send(true);
  ASSERT_TRUE(eventually([&] { return logged("finishing the upload under way before stopping") == 1; }));
  auto noted = logs.starting("finishing the upload under way before stopping")[0];
  EXPECT_EQ(noted.level, log::Level::Info);
  EXPECT_EQ(noted.field("file"), "big.raw");
  // "4": the first part is still held at the gate, so none of the four has finished.
  EXPECT_EQ(noted.field("parts_left"), "4");
  gate.open();
  Result<void> ended = finish();
  EXPECT_TRUE(ended) << ended.error().chain();
  ASSERT_TRUE(server.stored("big.raw"));
  EXPECT_EQ(server.stored("big.raw")->bytes, bytes) << "the upload ran to its end";
  EXPECT_EQ(logged("finishing the upload under way"), 1u);
}

TEST_F(AgentLife, ReleasedSenderStopsAtOnce) {
  options.tick = std::chrono::hours(1);
  ready();
  start();
  ASSERT_TRUE(running());
  // Dropping the sender, without sending anything, is enough to end the agent despite the
  // hour-long tick.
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
    // In one round the server's name differs from the stored one, so the life must save it; in the
    // other it does not.
    server.set_instrument(server_changed ? Json{{"id", 7}, {"name", "renamed"}} : Json{{"id", 7}, {"name", "HPLC"}});
    gate.close();
    const std::size_t lives_before = life_count();
    logs.clear();
    start();
    // The gate's arrival count is never reset, so it includes one fetch from each earlier round.
    ASSERT_TRUE(gate.wait_arrived(static_cast<int>(lives_before) + 1));

    // A distinct folder per round, so the second round's new watch is not the first round's.
    const fs::path added = root / ("added-" + std::to_string(lives_before));
    fs::create_directories(added);
    // Read from disk, changed and written back with a fresh time, as a `watch add` run at this
    // moment would.
    AgentConfig on_disk = *stored_config();
    add_or_replace_watch(on_disk, watch_of(added));
    write_config(on_disk);
    gate.open();

    ASSERT_TRUE(running(lives_before + 1));
    ASSERT_TRUE(eventually([&] { return logged("folder list changed") == 1; })) << "reloaded at the first tick";
    // Two folders: the watch from the settings and the one added.
    EXPECT_EQ(logs.starting("folder list changed")[0].field("folders"), "2");
    auto stored = stored_config();
    ASSERT_EQ(stored->watches.size(), 2u) << "the life's save kept the new watch";
    EXPECT_EQ(stored->instrument->name, server_changed ? "renamed" : "HPLC");
    EXPECT_EQ(life()->config_copy().watches.size(), 2u);
    EXPECT_EQ(notifiers.live().size(), 2u);
    stop_ok();
  }
}

// The start-up's fetch warns of an expiring token as the heartbeat would, so
// that a mark the fetch stores is not taken for one already warned about.
TEST_F(AgentLife, ExpiringTokenWarnsOnceFromTheStartUp) {
  const Json expiring = {{"id", 7}, {"name", "HPLC"}, {"tokenExpiresAt", "2030-01-01T00:00:00Z"},
                         {"tokenExpiringSoon", true}};
  enrol();
  // When the mark is already stored, the start-up fetch brings nothing new, so no warning is
  // expected. When it is newly stored, exactly one warning is expected.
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
    // Three heartbeats after the start give the heartbeat path time to warn a second time, which
    // the count below rules out.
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
  // kEndless is the largest 64-bit value. Every interval is set to it.
  config.settle_secs = config.rescan_secs = config.poll_secs = config.heartbeat_secs = kEndless;
  ready();
  server.set_instrument({{"id", 7}, {"name", "HPLC"}, {"heartbeatSeconds", kEndless}});
  // The fixture's 50 ms heartbeat is heartbeat_secs × this unit. With an endless count and a 1 s
  // unit, that product cannot fit.
  options.heartbeat.second = 1s;
  // A file in the watched folder makes the endless settle wait actually begin.
  testing::write_bytes(watch_dir / "a.csv", "1");
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= 1; }));
  ASSERT_TRUE(wait_ticks(3));
  // Only the start-up heartbeat: the endless interval never ran out.
  EXPECT_EQ(count(kHeartbeatRoute), 1u);
  stop_ok();
  EXPECT_EQ(count(kHeartbeatRoute), 2u);
}

// The server's settings without id, stored as null: neither the reloads nor
// the heartbeats take them for new ones, so config.json is written once.
TEST_F(AgentLife, SettingsWithoutIdAreStoredOnce) {
  // Nothing is stored, so the first fetch must write the server's settings.
  config.instrument.reset();
  ready();
  server.set_instrument({{"name", "HPLC"}});
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(wait_ticks(2));
  // Taken after that single write. Any later write would change it.
  const auto mtime = mtime_of(config_file());
  const std::size_t heartbeats = count(kHeartbeatRoute);
  // Five more heartbeats, each bringing the same settings without id.
  ASSERT_TRUE(eventually([&] { return count(kHeartbeatRoute) >= heartbeats + 5; }));
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(mtime_of(config_file()), mtime);
  EXPECT_EQ(logged("instrument settings changed"), 0u);
  stop_ok();
}

// The command line and the service hand the product's entry on as a value.
TEST(RunAgent, IsOneFunctionValue) {
  // The entry point fits a plain function value taking a data folder, a stop flag and timings,
  // with no test options.
  const std::function<Result<void>(fs::path, FlagReceiver, AgentTimings)> runner = run_agent;
  testing::TempDir root("vi-life-entry");
  // The sender stays alive in this scope, so the agent ends only by itself.
  auto [sender, receiver] = make_flag(false);
  Result<void> ended = runner(root / "data", std::move(receiver), AgentTimings{});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), kNotEnrolledMessage);
  // The logs folder exists even though the start failed for want of a token.
  EXPECT_TRUE(fs::is_directory(logs_path(root / "data"))) << "the folders are made first";
}

}  // namespace
}  // namespace vi::life_test
