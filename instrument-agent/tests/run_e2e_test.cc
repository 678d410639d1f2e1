// The agent run as a user runs it (`run` in a console), against the
// standalone fake server: files dropped into a watched folder go up whole or
// in parts, a save of the same contents and a file still being written are
// told apart, a multipart upload survives the program being killed, Ctrl+C
// stops it in order; then what status and the queue commands show. A damaged
// queue database shows where the user looks, and the way out the README
// gives works.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "platform/append_file.h"
#include "platform/env.h"
#include "program.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/status_file.h"
#include "store/queue_store.h"
#include "testing/cpp_httplib.h"
#include "testing/eventually.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "upload/hash.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a loaded two-core machine, Wine's slow sockets.
constexpr auto kBound = std::chrono::milliseconds(180s);

// A request the fake server recorded.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
};

class AgentRun : public ::testing::Test {
 protected:
  // Single uploads up to 64 KiB, parts of 16 KiB, files up to 1 MB.
  AgentRun()
      : server_({"--code", "RUN-1", "--name", "HPLC 1", "--single-put-max", "65536", "--part-size", "16384",
                 "--max-file-bytes", "1000000"}) {
    fs::create_directories(exports_);
    fs::create_directories(staging_);
  }

  void SetUp() override {
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    ASSERT_EQ(enrol_and_watch(data_, server_.url(), "RUN-1", exports_, env()), "");
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}};
  }
  platform::ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.end(), {"--data-dir", path_to_text(data_)});
    return run_agent_program(args, env());
  }
  std::unique_ptr<AgentProcess> start() {
    ++runs_;
    return std::make_unique<AgentProcess>(std::vector<std::string>{"run", "--data-dir", path_to_text(data_)}, env(),
                                          scratch_ / ("agent-" + std::to_string(runs_) + ".log"));
  }

  // Written elsewhere, then renamed into the watched folder, as exports
  // usually arrive.
  void drop(const std::string& rel, const std::string& bytes) {
    const fs::path staged = staging_ / ("file-" + std::to_string(++staged_));
    testing::write_bytes(staged, bytes);
    fs::create_directories((exports_ / path_from_text(rel)).parent_path());
    fs::rename(staged, exports_ / path_from_text(rel));
  }

  // The server's file at `path` when it holds it with these contents.
  bool holds(const std::string& path, const std::string& bytes) const {
    const json::Value f = file_record(path);
    return !f.is_null() && f["sha256"] == sha256_hex(bytes) && f["size"] == bytes.size();
  }
  json::Value file_record(const std::string& path) const {
    for (const json::Value& f : server_.files()) {
      if (f["path"] == path) return f;
    }
    return nullptr;
  }
  bool eventually_holds(const std::string& path, const std::string& bytes) const {
    return testing::eventually([&] { return holds(path, bytes); }, kBound);
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    const json::Value recorded = server_.get("/fake/requests");
    for (const auto& r : recorded) {
      Request request{r["method"], r["path"], {}};
      httplib::Params params;
      httplib::detail::parse_query_text(r["query"].get<std::string>(), params);
      for (const auto& [k, v] : params) request.params[k] = v;
      out.push_back(std::move(request));
    }
    return out;
  }
  std::size_t single_uploads_of(const std::string& path) const {
    std::size_t n = 0;
    for (const Request& r : requests()) {
      n += r.method == "PUT" && r.path == "/api/instrument/upload" && r.params.contains("path") && r.params.at("path") == path ? 1 : 0;
    }
    return n;
  }

  std::vector<QueueItem> rows() const { return queue_rows(data_); }
  // status.json as the agent last wrote it; null while there is none. One
  // that cannot be read or is no JSON fails the test.
  json::Value status_file() const {
    const fs::path path = status_path(data_);
    const std::optional<std::string> text = testing::read_bytes_if_present(path);
    if (!text) return nullptr;
    auto parsed = json::parse_value(*text);
    if (!parsed) {
      ADD_FAILURE() << path_to_text(path) << ": " << parsed.error().chain() << "\n" << *text;
      return nullptr;
    }
    return std::move(*parsed);
  }
  bool eventually_row(const std::string& rel, ItemState state) const {
    return testing::eventually(
        [&] {
          for (const QueueItem& item : rows()) {
            if (item.rel == rel && item.state == state) return true;
          }
          return false;
        },
        kBound);
  }

  // Stops the agent as a user does; on Windows a Ctrl+C cannot be sent to
  // one process (it reaches the whole console), so there it is ended.
  void stop(AgentProcess& agent) {
    if (platform::host_is_windows()) {
      agent.kill();
      return;
    }
    EXPECT_EQ(agent.interrupt_and_wait(), 0) << agent.output();
    EXPECT_NE(agent.output().find("agent stopped"), std::string::npos) << agent.output();
  }

  FakeServerProcess server_;
  testing::TempDir scratch_{"vi-e2e-run"};
  fs::path data_ = scratch_ / "data";
  fs::path exports_ = scratch_ / "exports";
  fs::path staging_ = scratch_ / "staging";
  int runs_ = 0;
  int staged_ = 0;
};

std::string csv(int rows, int seed) {
  std::string text = "sample,time_s,absorbance\n";
  for (int i = 0; i < rows; ++i) text += fmt::format("S{:03},{}.{},{:.4f}\n", seed, i, seed % 10, 0.1 + i * 0.0007);
  return text;
}

TEST_F(AgentRun, UploadsWhatLandsInTheWatchedFolderAndStopsOnCtrlC) {
  auto agent = start();
  ASSERT_TRUE(agent->started());
  const std::string a = csv(20, 1), b = csv(40, 2), big = testing::pattern_bytes(100'000, 3);
  drop("a.csv", a);
  drop("batch 1/b.csv", b);
  drop("big.bin", big);  // seven parts
  ASSERT_TRUE(eventually_holds("a.csv", a)) << agent->output();
  ASSERT_TRUE(eventually_holds("batch 1/b.csv", b)) << agent->output();
  ASSERT_TRUE(eventually_holds("big.bin", big)) << agent->output();
  EXPECT_EQ(file_record("a.csv")["multipart"], false);
  EXPECT_EQ(file_record("big.bin")["multipart"], true);

  // Saved again with the same contents: a new time, nothing to send.
  drop("a.csv", a);
  ASSERT_TRUE(eventually_row("a.csv", ItemState::Skipped)) << agent->output();
  for (const QueueItem& item : rows()) {
    if (item.rel == "a.csv" && item.state == ItemState::Skipped) {
      EXPECT_EQ(item.last_error, "same contents as the last upload");
    }
  }
  EXPECT_EQ(single_uploads_of("a.csv"), 1u);

  // A file that an instrument is still writing, a line at a time, for
  // longer than the settle time: only its finished form goes up.
  std::string grown = "time_s,signal\n";
  {
    auto out = platform::AppendFile::open(exports_ / "growing.csv");
    ASSERT_TRUE(out && out->write(grown) == grown.size());
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(250ms);  // the instrument's pace
      const std::string line = fmt::format("{}.00,{}\n", i, 1000 + i * 7);
      ASSERT_TRUE(out->write(line) == line.size());
      grown += line;
    }
  }
  ASSERT_TRUE(eventually_holds("growing.csv", grown)) << agent->output();
  EXPECT_EQ(single_uploads_of("growing.csv"), 1u);

  // Over the server's per-file limit: failed, not sent.
  drop("huge.bin", testing::pattern_bytes(1'100'000, 4));
  ASSERT_TRUE(eventually_row("huge.bin", ItemState::Failed)) << agent->output();

  stop(*agent);

  // What the user looks at afterwards.
  const std::string data = path_to_text(data_);
  auto status = cli({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const json::Value last = status_file();
  ASSERT_TRUE(last.is_object()) << "no status.json";
  std::string heartbeat = "Heartbeat   : " + last["at"].get<std::string>() + " (" +
                          (last["heartbeatOk"] == true ? "ok" : "server not reached") + ")\n";
  for (const auto& [key, label] : {std::pair{"revoked", "REVOKED     : "}, std::pair{"pausedReason", "Paused      : "},
                                   std::pair{"lastError", "Last error  : "}}) {
    if (last["status"][key].is_string()) heartbeat += label + last["status"][key].get<std::string>() + "\n";
  }
  EXPECT_EQ(status.out, "Data folder : " + data + "\nServer      : " + server_.url() +
                            "\n"
                            "Instrument  : HPLC 1\n"
                            "Service     : not installed\n"
                            "Folders     : 1\n"
                            "  " + path_to_text(exports_) + " (Events)\n"
                            "Queue       : 0 waiting (0 bytes), 1 failed, 4 uploaded\n" + heartbeat);

  auto as_json = cli({"status", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_TRUE(as_json.out.starts_with("{\n  \"dataDir\": ")) << as_json.out;
  std::size_t at = 0;
  for (const char* key : {"dataDir", "enrolled", "instrument", "last", "pendingEnrolment", "queue", "server",
                          "service", "watches"}) {
    std::size_t found = as_json.out.find(std::string("\n  \"") + key + "\": ", at);
    EXPECT_NE(found, std::string::npos) << key << " in\n" << as_json.out;
    at = found == std::string::npos ? at : found;
  }
  json::Value v = json::parse_value(as_json.out).value_or(nullptr);
  EXPECT_EQ(v["queue"], (json::Value{{"done", 4}, {"failed", 1}, {"queued", 0}, {"queuedBytes", 0}}));
  EXPECT_EQ(v["last"], last);
  EXPECT_EQ(v["enrolled"], true);
  EXPECT_EQ(v["watches"][0]["mode"], "auto");

  // The failed file, then the uploads, newest first.
  std::vector<QueueItem> all = rows();
  auto line = [](const QueueItem& item) {
    return fmt::format("#{:<6} {:<10} {:>12}  {}  {}{}\n", item.id, item_state_text(item.state), item.size,
                       item.detected_at, item.remote_path, item.last_error ? "  (" + *item.last_error + ")" : "");
  };
  std::string failed, done;
  for (const QueueItem& item : all) {
    if (item.state == ItemState::Failed) failed += line(item);
    if (item.state == ItemState::Done) done += line(item);
  }
  EXPECT_NE(failed.find("  (1100000 bytes is over the server's per-file limit of 1000000 bytes)\n"), std::string::npos)
      << failed;
  auto listed = cli({"queue", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, failed);
  auto listed_done = cli({"queue", "list", "--done"});
  EXPECT_EQ(listed_done.out, done);
  EXPECT_EQ(std::count(done.begin(), done.end(), '\n'), 4);

  auto retried = cli({"queue", "retry"});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(retried.out, "1 file(s) back in the queue.\n");
  auto again = cli({"queue", "list"});
  EXPECT_NE(again.out.find(" queued     "), std::string::npos) << again.out;
  EXPECT_EQ(cli({"queue", "retry"}).out, "0 file(s) back in the queue.\n");
}

// Remote prefixes written into config.json by hand that break the rule of
// the remote names (one the settings check let through, one it refused):
// the agent starts all the same, leaves those two watches out with one
// warning each, and serves the third, whose outer separators only frame its
// folder.
TEST_F(AgentRun, AWatchWhosePrefixBreaksTheRuleOfTheRemoteNamesIsLeftOutAndTheOthersGoOn) {
  auto config = load_config(config_path(data_));
  ASSERT_TRUE(config) << config.error().chain();
  ASSERT_EQ(config->watches.size(), 1u);
  config->watches[0].remote_prefix = "/lead/";
  for (const char* name : {"climbing", "spaced"}) {
    fs::create_directories(scratch_ / name);
    testing::write_bytes(scratch_ / name / "p1.csv", csv(5, 9));
    WatchConfig watch;
    watch.folder = scratch_ / name;
    watch.remote_prefix = std::string(name) == "climbing" ? "../x" : "a/.. /b";
    config->watches.push_back(watch);
  }
  ASSERT_TRUE(save_config(config_path(data_), *config));

  auto agent = start();
  ASSERT_TRUE(agent->started()) << agent->output();
  const std::string a = csv(10, 1), b = csv(12, 2);
  drop("a.csv", a);
  ASSERT_TRUE(eventually_holds("lead/a.csv", a)) << agent->output();
  // Passes went on after the warnings.
  drop("b.csv", b);
  ASSERT_TRUE(eventually_holds("lead/b.csv", b)) << agent->output();
  stop(*agent);

  std::set<std::string> stored;
  for (const json::Value& f : server_.files()) stored.insert(f["path"].get<std::string>());
  EXPECT_EQ(stored, (std::set<std::string>{"lead/a.csv", "lead/b.csv"}));
  EXPECT_EQ(rows().size(), 2u);
  const std::string output = agent->output();
  for (const char* prefix : {"\"../x\"", "\"a/.. /b\""}) {
    const std::string warning = std::string("folder is not watched: its remote prefix ") + prefix + " cannot be used: ";
    std::size_t count = 0;
    for (std::size_t at = output.find(warning); at != std::string::npos; at = output.find(warning, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << warning << "\n" << output;
  }
}

TEST_F(AgentRun, AMultipartUploadResumesAfterTheProgramWasKilled) {
  ASSERT_TRUE(server_.post("/fake/hold-parts?after=2"));
  const std::string bytes = testing::pattern_bytes(100'000, 5);  // seven parts
  auto agent = start();
  drop("run 7/trace.bin", bytes);
  ASSERT_TRUE(testing::eventually([&] { return server_.get("/fake/held")["held"] == 1; }, kBound))
      << agent->output();
  agent->kill();  // in the middle of a part

  // The held part is answered now, to nobody; then nothing is held any more.
  ASSERT_TRUE(server_.post("/fake/release"));
  ASSERT_TRUE(testing::eventually([&] { return server_.get("/fake/held")["held"] == 0; }, kBound));
  json::Value open = server_.get("/fake/multiparts")["open"];
  ASSERT_EQ(open.size(), 1u) << open.dump();
  const std::string multipart_id = open[0]["multipartId"];
  std::set<std::string> held;
  for (const auto& p : open[0]["parts"]) held.insert(std::to_string(p.get<std::uint64_t>()));
  EXPECT_GE(held.size(), 2u);
  const std::size_t before = requests().size();

  agent = start();
  ASSERT_TRUE(eventually_holds("run 7/trace.bin", bytes)) << agent->output();
  EXPECT_EQ(file_record("run 7/trace.bin")["multipart"], true);
  std::set<std::string> sent;
  const std::vector<Request> all = requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    const Request& r = all[i];
    if (r.method != "PUT" || r.path != "/api/instrument/upload/multipart") continue;
    EXPECT_EQ(r.params.at("multipartId"), multipart_id);
    EXPECT_EQ(held.count(r.params.at("partNumber")), 0u) << "part " << r.params.at("partNumber") << " sent again";
    sent.insert(r.params.at("partNumber"));
  }
  EXPECT_EQ(sent.size() + held.size(), 7u);
  EXPECT_TRUE(server_.get("/fake/multiparts")["open"].empty());
  EXPECT_TRUE(server_.get("/fake/multiparts")["aborted"].empty());
  stop(*agent);
}

// A folder that already holds files, added with `watch add` while the agent
// runs without timed rescans in sight: its files go up once they have
// settled, not at the next rescan an hour later.
TEST_F(AgentRun, FilesInAFolderAddedWhileRunningGoUpWithoutARescan) {
  auto config = load_config(config_path(data_));
  ASSERT_TRUE(config) << config.error().chain();
  config->rescan_secs = 3600;
  config->heartbeat_secs = 1;  // status.json shows the first pass soon
  ASSERT_TRUE(save_config(config_path(data_), *config));

  auto agent = start();
  // The first pass is over (and found nothing) once status.json lists the watch.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json::Value last = status_file();
        return last.is_object() && last.contains("status") && last["status"].is_object() &&
               last["status"].contains("watching") && last["status"]["watching"].size() == 1;
      },
      kBound))
      << agent->output();

  const fs::path added = scratch_ / "added";
  fs::create_directories(added);
  const std::string bytes = csv(5, 11);
  testing::write_bytes(added / "before.csv", bytes);
  auto watched = cli({"watch", "add", path_to_text(added)});
  ASSERT_EQ(watched.exit_code, 0) << watched.err;
  ASSERT_TRUE(eventually_holds("before.csv", bytes)) << agent->output();
  stop(*agent);
}

// Pages of queue.sqlite garbled (as a failing disk leaves them) while the
// agent is stopped: it goes on running, the damage shows in the log, in
// status.json, in `status` and in `queue list`, each naming the file, and the
// file stays as it is. Then the user's way out: stop, move the database aside
// with its -wal and -shm files, start again.
TEST_F(AgentRun, ADamagedQueueShowsWhereTheUserLooksAndMovingItAsideRecovers) {
  auto config = load_config(config_path(data_));
  ASSERT_TRUE(config) << config.error().chain();
  config->heartbeat_secs = 1;  // status.json follows within a second
  ASSERT_TRUE(save_config(config_path(data_), *config));

  const fs::path db = queue_path(data_);
  const std::string before = csv(10, 8), after = csv(12, 9);
  auto agent = start();
  drop("before.csv", before);
  ASSERT_TRUE(eventually_holds("before.csv", before)) << agent->output();
  stop(*agent);
  agent.reset();
  // A killed agent (Windows) leaves its write-ahead log; the last connection
  // to close folds it into the file, so the garbage is not overlaid.
  ASSERT_TRUE(open_queue_store(db));
  ASSERT_EQ(testing::garble_pages(db), "");
  const std::string garbled = testing::read_bytes(db);

  agent = start();
  drop("after.csv", after);
  const std::string shown = path_to_text(db) + ": database disk image is malformed";
  ASSERT_TRUE(testing::eventually([&] { return agent->output().find("scan: " + shown) != std::string::npos; }, kBound))
      << agent->output();
  // The live status's last error in status.json ("missing" while it has none).
  auto last_error = [&]() -> json::Value {
    const json::Value last = status_file();
    if (!last.is_object() || !last.contains("status") || !last["status"].is_object() ||
        !last["status"].contains("lastError")) {
      return "missing";
    }
    return last["status"]["lastError"];
  };
  ASSERT_TRUE(testing::eventually([&] { return last_error() == shown; }, kBound)) << agent->output();
  auto status = cli({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\nLast error  : " + shown + "\n"), std::string::npos) << status.out;
  auto listed = cli({"queue", "list"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "error: " + shown + "\n");
  EXPECT_TRUE(agent->running()) << agent->output();
  EXPECT_FALSE(holds("after.csv", after));
  stop(*agent);
  agent.reset();
  EXPECT_EQ(testing::read_bytes(db), garbled) << "the damaged file is left for the user";

  // The README's way out.
  const fs::path aside = scratch_ / "damaged";
  fs::create_directories(aside);
  for (const char* name : {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm"}) {
    if (fs::exists(data_ / name)) fs::rename(data_ / name, aside / name);
  }
  agent = start();
  ASSERT_TRUE(eventually_holds("after.csv", after)) << agent->output();
  // A new queue knows nothing of earlier uploads: the file goes up again.
  ASSERT_TRUE(testing::eventually([&] { return single_uploads_of("before.csv") == 2; }, kBound)) << agent->output();
  ASSERT_TRUE(testing::eventually([&] { return last_error().is_null(); }, kBound)) << agent->output();
  stop(*agent);
}

}  // namespace
}  // namespace vi::e2e
