// Proof under crashes and server faults, with the real program against the
// standalone fake server:
//
// CrashSoak: 200 files arrive in a watched folder (written elsewhere and
// renamed in; 0 bytes up to five parts of a multipart upload; some rewritten
// with new contents, some saved again with the same contents) while the agent
// is killed (SIGKILL, TerminateProcess) at seeded random moments and started
// again; then one clean run to completion.
//
// FaultStorm: the same without kills, while the server answers a seeded share
// of the calls with faults (5xx with and without Retry-After, connections
// dropped before and after processing, bodies cut, late answers, malformed and
// deeply nested JSON, a quota hold that lifts) and, halfway, revokes the token
// while a user enrols the PC again with a new code. The agent must still run
// at the end and stop in order on Ctrl+C.
//
// Both end with the same checks (Checks below). The seed is printed; set
// VI_SOAK_SEED or VI_STORM_SEED to replay a run's plan (the server's fault
// draws follow the order of the calls, which timing decides, so a storm
// replays its plan, not every fault). VI_STORM_SHARE sets the storm's share
// of faulted calls (default 0.25) for runs by hand.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "../program.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/wine.h"
#include "settings/data_dir.h"
#include "store/queue_store.h"
#include "testing/eventually.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "upload/hash.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limits: single requests up to 8 KiB, parts of 4 KiB; files go
// up to 20 KiB, five parts.
constexpr std::size_t kSinglePutMax = 8192;
constexpr std::size_t kPartSize = 4096;
constexpr std::size_t kLargest = 5 * kPartSize;

// A version of a file is due on the server when one run of the agent saw it
// unchanged for this long: the settle time (1 s) + the change debounce (2 s)
// + the settling pass's wait (1 s), plus slack for the start of a run, the
// passes themselves and the uploads queued before it on a loaded machine
// (queueing alone was seen to take up to 6.5 s there, and twice that under
// the sanitizers, which slow the agent several times).
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kDueMargin = 4s + 14s;
#else
constexpr auto kDueMargin = 4s + 8s;
#endif

// How long the end may take to drain everything (a loaded 2-core machine).
constexpr auto kDrainBound = 300s;

std::uint64_t seed_from(const char* var) {
  if (auto text = platform::env_text(var); text && !text->empty()) return std::stoull(*text);
  return std::random_device{}() ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Version {
  std::string sha256;
  std::size_t size = 0;
  Clock::time_point written;
  Clock::time_point replaced = Clock::time_point::max();
};

struct TrackedFile {
  std::string rel;
  std::vector<Version> versions;
};

// One run of the agent's process: from its start to its kill or stop.
struct AgentRun {
  Clock::time_point up;
  Clock::time_point down = Clock::time_point::max();
};

struct Store {
  std::string path;
  std::string sha256;
  std::string upload_id;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::running_under_wine()) {
      GTEST_SKIP() << "minutes natively; under Wine every program start costs seconds and sockets are slow, "
                      "beyond the CI budget (the end-to-end tests cover the same paths briefly)";
    }
    fs::create_directories(exports_);
    fs::create_directories(staging_);
  }

  // Starts the server, enrols, settles files after one second, watches the
  // exports folder.
  void start_server(const std::string& code) {
    server_ = std::make_unique<FakeServerProcess>(std::vector<std::string>{
        "--code", code, "--single-put-max", std::to_string(kSinglePutMax), "--part-size", std::to_string(kPartSize)});
    ASSERT_FALSE(server_->url().empty()) << "the fake server did not start";
    ASSERT_EQ(enrol_and_watch(data_, server_->url(), code, exports_, env()), "");
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e{{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}};
    if (!test_timings_.empty()) e.emplace_back("VESTRANA_INSTRUMENT_TEST_TIMINGS", test_timings_);
    return e;
  }
  platform::ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.end(), {"--data-dir", path_to_text(data_)});
    return run_agent_program(args, env());
  }
  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"run", "--data-dir", path_to_text(data_)}, env(),
                                            scratch_ / fmt::format("agent-{}.log", runs_.size() + 1));
    if (runs_.empty()) wall0_ = std::chrono::system_clock::now();
    runs_.push_back(AgentRun{Clock::now()});
    ASSERT_TRUE(agent_->started());
  }
  // Fails when the running agent ended by itself or a sanitizer reported.
  void expect_sound_run() {
    EXPECT_TRUE(agent_->running()) << "the agent ended by itself with " << agent_->ended_with().value_or(-1) << ":\n"
                                   << agent_->output();
    const std::string out = agent_->output();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(out.find(report), std::string::npos) << out;
    }
  }
  void kill_agent() {
    expect_sound_run();
    runs_.back().down = Clock::now();
    agent_->kill();
    agent_.reset();
    ++kills_;
  }

  // --- the files ---------------------------------------------------------------

  std::size_t pick_size() {
    const int bucket = std::uniform_int_distribution<int>(0, 99)(random_);
    auto between = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(random_); };
    if (bucket < 5) return 0;
    if (bucket < 40) return between(1, 1000);
    if (bucket < 65) return between(1001, kSinglePutMax - 1);
    if (bucket < 70) return kSinglePutMax;  // the largest single request
    if (bucket < 73) return kSinglePutMax + 1;  // the smallest multipart upload
    if (bucket < 76) return 3 * kPartSize;  // whole parts only
    return between(kSinglePutMax + 2, kLargest);
  }
  // Contents that no earlier version of any file has.
  std::string fresh_contents(std::size_t size) {
    std::string bytes = fmt::format("version {} of the soak\n", ++contents_made_);
    std::mt19937 gen(static_cast<std::uint32_t>(random_()));
    while (bytes.size() < size) bytes.push_back(static_cast<char>('0' + gen() % 64));
    bytes.resize(size);
    return bytes;
  }
  // Written elsewhere, then renamed over the watched file, as exports arrive.
  void put(TrackedFile& file, const std::string& bytes) {
    const fs::path staged = staging_ / fmt::format("staged-{}", ++staged_);
    testing::write_bytes(staged, bytes);
    const fs::path target = exports_ / path_from_text(file.rel);
    fs::create_directories(target.parent_path());
    fs::rename(staged, target);
    const auto now = Clock::now();
    if (!file.versions.empty()) file.versions.back().replaced = now;
    file.versions.push_back(Version{sha256_hex(bytes), bytes.size(), now});
    last_bytes_[file.rel] = bytes;
  }
  void new_file() {
    TrackedFile file{fmt::format("run-{:02}/sample-{:03}.{}", files_.size() / 20, files_.size(),
                                 files_.size() % 3 == 0 ? "bin" : "csv"),
                     {}};
    files_.push_back(std::move(file));
    put(files_.back(), fresh_contents(pick_size()));
  }
  TrackedFile& any_file() { return files_[std::uniform_int_distribution<std::size_t>(0, files_.size() - 1)(random_)]; }
  void rewrite_new() {
    TrackedFile& file = any_file();
    std::string bytes = fresh_contents(pick_size());
    put(file, bytes);
  }
  void rewrite_same() {
    TrackedFile& file = any_file();
    const std::string bytes = last_bytes_[file.rel];
    put(file, bytes);
  }
  // One step of the writing: a new file while fewer than `total` exist, else
  // or sometimes a save of an existing one.
  void write_step(std::size_t total) {
    const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
    if (files_.size() < total && (files_.empty() || roll < 65)) {
      new_file();
    } else if (roll < 82 || files_.size() >= total) {
      roll % 2 == 0 ? rewrite_new() : rewrite_same();
    } else {
      rewrite_same();
    }
  }
  std::size_t versions_written() const {
    std::size_t n = 0;
    for (const TrackedFile& f : files_) n += f.versions.size();
    return n;
  }
  std::chrono::milliseconds step_pause() {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 550)(random_));
  }

  // --- the end -----------------------------------------------------------------

  std::map<std::string, std::string> server_files() const {
    std::map<std::string, std::string> out;
    for (const json::Value& f : server_->files()) out[f["path"].get<std::string>()] = f["sha256"].get<std::string>();
    return out;
  }
  std::vector<QueueItem> rows() const { return queue_rows(data_); }
  // Waits until the server holds the final version of every file and no row
  // is queued.
  bool drained() const {
    const auto bound = Clock::now() + kDrainBound;
    while (Clock::now() < bound) {
      const auto held = server_files();
      const bool all = std::all_of(files_.begin(), files_.end(), [&](const TrackedFile& f) {
        const auto it = held.find(f.rel);
        return it != held.end() && it->second == f.versions.back().sha256;
      });
      if (all) {
        const auto items = rows();
        if (!items.empty() && std::none_of(items.begin(), items.end(),
                                           [](const QueueItem& i) { return i.state == ItemState::Queued; })) {
          return true;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::vector<Store> stores() const {
    std::vector<Store> out;
    const json::Value answer = server_->get("/fake/stores");
    if (answer.is_null()) return out;  // get() has failed the test
    if (!answer.contains("stores")) {
      ADD_FAILURE() << "GET /fake/stores: no stores: " << answer.dump();
      return out;
    }
    for (const auto& s : answer["stores"]) {
      out.push_back(Store{s["path"], s["sha256"], s["uploadId"]});
    }
    return out;
  }

  // A time of the queue ("2026-12-14T19:12:45.777Z") on the steady clock.
  std::optional<Clock::time_point> wall_to_steady(const std::string& text) const {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return std::nullopt;
    const auto wall = std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
                      std::chrono::minutes(mi) + std::chrono::seconds(sec) + std::chrono::milliseconds(ms);
    return runs_.front().up + std::chrono::duration_cast<Clock::duration>(wall - wall0_);
  }

  // What happened to a file, for a failure's message: its versions and the
  // runs (seconds since the first run began) and its rows.
  std::string timeline(const TrackedFile& f, const std::vector<QueueItem>& items) const {
    const auto t0 = runs_.front().up;
    auto at = [&](Clock::time_point t) {
      return t == Clock::time_point::max() ? std::string("-") : fmt::format("{:.2f}", seconds(t - t0));
    };
    std::string out = fmt::format("times in seconds since {:%Y-%m-%dT%H:%M:%S}Z\nversions (written, replaced, sha256):\n",
                                  fmt::gmtime(std::chrono::system_clock::to_time_t(wall0_)));
    for (const Version& v : f.versions) {
      out += fmt::format("  {} {} {} ({} bytes)\n", at(v.written), at(v.replaced), v.sha256.substr(0, 12), v.size);
    }
    out += "runs:";
    for (const AgentRun& r : runs_) out += fmt::format(" [{}, {}]", at(r.up), at(r.down));
    out += "\nrows (id, state, sha256, attempts, detected, done, last error):\n";
    for (const QueueItem& i : items) {
      if (i.rel != f.rel) continue;
      out += fmt::format("  {} {} {} {} {} {} {}\n", i.id, item_state_text(i.state), i.sha256.substr(0, 12), i.attempts,
                         i.detected_at, i.done_at.value_or("-"), i.last_error.value_or("-"));
    }
    // What the runs that saw the file said about it, and their start-up,
    // warnings and errors.
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      if (runs_[r].down < f.versions.front().written) continue;
      const std::string log = testing::read_bytes(scratch_ / fmt::format("agent-{}.log", r + 1));
      std::string lines;
      for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, end - at);
        for (std::string_view mark : {std::string_view(f.rel), std::string_view("agent starting"),
                                      std::string_view("WARN"), std::string_view("ERROR")}) {
          if (line.find(mark) != std::string_view::npos) {
            lines += fmt::format("  {}\n", line);
            break;
          }
        }
        at = end + 1;
      }
      out += fmt::format("run {}:\n{}", r + 1, lines);
    }
    return out;
  }

  // The checks of the end state. `store_due` adds that every version due by
  // kDueMargin is on the server (not in a storm, whose faults may delay an
  // upload until the file changed again).
  void check_end_state(bool store_due) {
    const std::vector<Store> stored = stores();
    const std::vector<QueueItem> items = rows();
    std::map<std::string, const QueueItem*> by_upload_id;
    std::set<std::pair<std::string, std::string>> queued_versions;  // (rel, sha256) of every row
    for (const QueueItem& item : items) {
      by_upload_id[item.upload_id] = &item;
      queued_versions.emplace(item.rel, item.sha256);
    }
    std::set<std::pair<std::string, std::string>> stored_versions;
    for (const Store& s : stored) stored_versions.emplace(s.path, s.sha256);

    // The final version of every file, with the right SHA-256.
    const auto held = server_files();
    for (const TrackedFile& f : files_) {
      const auto it = held.find(f.rel);
      EXPECT_TRUE(it != held.end() && it->second == f.versions.back().sha256) << f.rel << ": final version not stored";
    }

    // Every version that one run saw unchanged for the margin: queued, and
    // (without faults) stored.
    std::size_t due = 0;
    for (const TrackedFile& f : files_) {
      for (std::size_t v = 0; v < f.versions.size(); ++v) {
        const Version& version = f.versions[v];
        const bool is_due = std::any_of(runs_.begin(), runs_.end(), [&](const AgentRun& r) {
          return std::min(version.replaced, r.down) - std::max(version.written, r.up) >= kDueMargin;
        });
        if (!is_due) continue;
        ++due;
        EXPECT_TRUE(queued_versions.contains({f.rel, version.sha256})) << f.rel << " version " << v << " never queued";
        if (store_due) {
          EXPECT_TRUE(stored_versions.contains({f.rel, version.sha256}))
              << f.rel << " version " << v << " not stored\n"
              << timeline(f, items);
        }
      }
    }
    due_versions_ = due;

    // How long queueing took: from the moment a run could first see a
    // version to its row, for the rows of a version the driver wrote.
    std::vector<double> latencies;
    for (const QueueItem& item : items) {
      const auto detected = wall_to_steady(item.detected_at);
      if (!detected) continue;
      for (const TrackedFile& f : files_) {
        if (f.rel != item.rel) continue;
        for (const Version& v : f.versions) {
          if (v.sha256 != item.sha256 || *detected < v.written || *detected > v.replaced) continue;
          for (const AgentRun& r : runs_) {
            if (*detected >= r.up && *detected <= r.down) latencies.push_back(seconds(*detected - std::max(v.written, r.up)));
          }
        }
      }
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      queue_latency_ = fmt::format("queued {:.1f} s (median) to {:.1f} s (slowest) after a run could see the version",
                                   latencies[latencies.size() / 2], latencies.back());
    }

    // Nothing stored that was never written, nothing stored twice: an upload
    // id once, and the same contents of a file again only when the agent
    // could not know that the earlier upload had been stored (killed before
    // it recorded it, and the file touched meanwhile, so that its row was
    // superseded).
    std::map<std::string, std::set<std::string>> written;
    for (const TrackedFile& f : files_) {
      for (const Version& v : f.versions) written[f.rel].insert(v.sha256);
    }
    std::set<std::string> upload_ids;
    std::map<std::string, const Store*> last_store;  // by path
    for (const Store& s : stored) {
      EXPECT_TRUE(written[s.path].contains(s.sha256)) << s.path << ": stored contents that were never written";
      EXPECT_TRUE(upload_ids.insert(s.upload_id).second) << "upload id " << s.upload_id << " stored twice";
      // (Tiny files may come back to earlier contents: only the contents
      // stored last count.)
      const Store*& last = last_store[s.path];
      if (last != nullptr && last->sha256 == s.sha256) {
        const auto earlier = by_upload_id.find(last->upload_id);
        EXPECT_TRUE(earlier != by_upload_id.end() && earlier->second->state != ItemState::Done)
            << s.path << ": the same contents stored again after the agent recorded them as uploaded";
      }
      last = &s;
    }

    // Every row done (and then stored under its upload id), skipped as the
    // same contents, or superseded.
    std::map<std::string, const Store*> store_of;
    for (const Store& s : stored) store_of[s.upload_id] = &s;
    for (const QueueItem& item : items) {
      const std::string name = fmt::format("row {} ({}, {})", item.id, item.rel, item_state_text(item.state));
      switch (item.state) {
        case ItemState::Done: {
          const auto it = store_of.find(item.upload_id);
          EXPECT_TRUE(it != store_of.end() && it->second->sha256 == item.sha256 && it->second->path == item.rel)
              << name << ": done but not stored under its upload id";
          break;
        }
        case ItemState::Skipped:
          EXPECT_EQ(item.last_error.value_or(""), "same contents as the last upload") << name;
          break;
        case ItemState::Superseded:
          break;
        default:
          ADD_FAILURE() << name << ": left " << item_state_text(item.state) << " " << item.last_error.value_or("");
      }
    }

    auto listed = cli({"queue", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(testing::query_sql(queue_path(data_), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const json::Value errors = server_->get("/fake/protocol-errors")["errors"];
    EXPECT_TRUE(errors.is_array() && errors.empty()) << "protocol errors: " << errors.dump(1);
    stored_count_ = stored.size();
  }

  // Waits until the running agent has started its life.
  bool started_up() const {
    return vi::testing::eventually([&] { return agent_->output().find("agent starting") != std::string::npos; }, 120s,
                                   20ms);
  }

  std::string last_output() const { return agent_ ? agent_->output() : std::string(); }

  testing::TempDir scratch_{"vi-soak"};
  fs::path data_ = scratch_ / "data";
  fs::path exports_ = scratch_ / "exports";
  fs::path staging_ = scratch_ / "staging";
  std::unique_ptr<FakeServerProcess> server_;
  std::unique_ptr<AgentProcess> agent_;
  std::string test_timings_;
  std::mt19937_64 random_;
  std::vector<TrackedFile> files_;
  std::map<std::string, std::string> last_bytes_;
  std::vector<AgentRun> runs_;
  std::chrono::system_clock::time_point wall0_;
  int kills_ = 0;
  int staged_ = 0;
  std::uint64_t contents_made_ = 0;
  std::size_t due_versions_ = 0;
  std::size_t stored_count_ = 0;
  std::string queue_latency_ = "nothing queued";
};

TEST_F(Soak, CrashSoak) {
  constexpr std::size_t kFiles = 200;
  constexpr int kKills = 22;
  const std::uint64_t seed = seed_from("VI_SOAK_SEED");
  std::cout << "crash soak: seed " << seed << " (replay with VI_SOAK_SEED=" << seed << ")" << std::endl;
  random_.seed(seed);
  const auto began = Clock::now();
  start_server("SOAK-1");
  if (HasFatalFailure()) return;

  // Mostly short runs (the kill lands anywhere: at start-up, in a pass, in
  // the middle of an upload), some long enough for versions to fall due.
  auto run_length = [&] {
    return std::uniform_int_distribution<int>(0, 99)(random_) < 20
               ? std::chrono::milliseconds(std::uniform_int_distribution<int>(8000, 14000)(random_))
               : std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 4000)(random_));
  };
  start_agent();
  auto next_kill = Clock::now() + run_length();
  auto restart_at = Clock::time_point::max();
  while (files_.size() < kFiles || kills_ < kKills) {
    const auto now = Clock::now();
    if (agent_ && now >= next_kill && kills_ < kKills) {
      kill_agent();
      restart_at = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random_));
    }
    if (!agent_ && Clock::now() >= restart_at) {
      start_agent();
      next_kill = Clock::now() + run_length();
    }
    if (files_.size() < kFiles || std::uniform_int_distribution<int>(0, 99)(random_) < 40) write_step(kFiles);
    std::this_thread::sleep_for(step_pause());
  }

  // One clean run to completion, stopped as a user stops it (once it is
  // up: a Ctrl+C before the program listens for it ends it as any program).
  if (!agent_) start_agent();
  ASSERT_TRUE(started_up()) << agent_->output();
  const bool done = drained();
  runs_.back().down = Clock::now();
  ASSERT_TRUE(done) << "not everything was stored in time; the last run wrote:\n" << last_output();
  expect_sound_run();
  if (!platform::host_is_windows()) {
    EXPECT_EQ(agent_->interrupt_and_wait(), 0) << agent_->output();
  }
  agent_.reset();

  check_end_state(true);
  std::cout << fmt::format(
                   "crash soak: seed {}, kills {}, files {} written in {} versions ({} due within a run), {} new "
                   "versions stored, {}, {:.1f} s",
                   seed, kills_, files_.size(), versions_written(), due_versions_, stored_count_, queue_latency_,
                   seconds(Clock::now() - began))
            << std::endl;
}

TEST_F(Soak, FaultStorm) {
  constexpr std::size_t kFiles = 150;
  const std::uint64_t seed = seed_from("VI_STORM_SEED");
  std::cout << "fault storm: seed " << seed << " (replay with VI_STORM_SEED=" << seed << ")" << std::endl;
  random_.seed(seed);
  const auto began = Clock::now();
  // Retries, holds and time-outs in seconds rather than minutes; a late
  // answer comes a second after the client gave up.
  test_timings_ = "retry=200,retry-max=2000,hold=1000,timeout=3000";
  start_server("STORM-1");
  if (HasFatalFailure()) return;
  const auto share_text = platform::env_text("VI_STORM_SHARE");
  const double share = share_text && !share_text->empty() ? std::stod(*share_text) : 0.25;
  ASSERT_TRUE(server_->post(
      fmt::format("/fake/faults?share={}&seed={}&late-ms=4000&hold-ms=2000&retry-after=1", share, seed)));

  start_agent();
  ASSERT_TRUE(started_up()) << agent_->output();
  bool enrolled_again = false;
  while (files_.size() < kFiles) {
    write_step(kFiles);
    std::this_thread::sleep_for(step_pause());
    if (!enrolled_again && files_.size() == kFiles / 2) {
      // The owner revokes the token; the lab enrols the PC again with a new
      // code while the agent runs.
      ASSERT_TRUE(server_->post("/fake/token?value=storm-token-2"));
      ASSERT_TRUE(server_->post("/fake/codes?code=STORM-2&token=storm-token-2"));
      auto enrolled = cli({"enroll", "STORM-2"});
      ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
      enrolled_again = true;
    }
  }
  ASSERT_TRUE(server_->post("/fake/faults?share=0&seed=0"));
  const json::Value injected = server_->get("/fake/faults")["injected"];

  const bool done = drained();
  runs_.back().down = Clock::now();
  ASSERT_TRUE(done) << "not everything was stored in time; the agent wrote:\n" << last_output();
  expect_sound_run();
  EXPECT_NE(agent_->output().find("new instrument token; resuming uploads"), std::string::npos);
  if (!platform::host_is_windows()) {
    EXPECT_EQ(agent_->interrupt_and_wait(), 0) << agent_->output();
    EXPECT_NE(agent_->output().find("agent stopped"), std::string::npos);
  }
  agent_.reset();

  check_end_state(false);
  std::string faults;
  std::uint64_t total = 0;
  for (const auto& [kind, n] : injected.items()) {
    faults += fmt::format("{}{} {}", faults.empty() ? "" : ", ", kind, n.get<std::uint64_t>());
    total += n.get<std::uint64_t>();
  }
  EXPECT_GT(total, 0u);
  std::cout << fmt::format(
                   "fault storm: seed {}, faults injected {} ({}), files {} written in {} versions ({} due within a "
                   "run), {} new versions stored, {}, {:.1f} s",
                   seed, total, faults, files_.size(), versions_written(), due_versions_, stored_count_,
                   queue_latency_, seconds(Clock::now() - began))
            << std::endl;
}

}  // namespace
}  // namespace vi::e2e
