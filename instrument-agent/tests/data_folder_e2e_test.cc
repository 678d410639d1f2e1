// The agent's own data folder, as a lab meets it: a watch that reaches it
// through another spelling (a symbolic link on Linux, an 8.3 short name on
// Windows) must not upload the agent's own files; and a second agent on the
// same data folder (a console `run` beside the service) ends at once, while
// the commands that only read or edit the settings and the queue keep working
// beside the running agent.
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/notify_socket.h"
#include "platform/process.h"
#include "platform/user.h"
#include "program.h"
#include "store/queue_store.h"
#include "testing/eventually.h"
#include "testing/spelling.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a loaded two-core machine, Wine's slow sockets.
constexpr auto kBound = std::chrono::milliseconds(180s);

class OwnDataFolder : public ::testing::Test {
 protected:
  OwnDataFolder() {
    fs::create_directories(real_);
    fs::create_directories(scratch_ / "links");
    fs::create_directories(scratch_ / "staging");
  }

  void SetUp() override { ASSERT_FALSE(server_.url().empty()) << "the fake server did not start"; }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}};
  }
  platform::ProcessOutput cli(std::vector<std::string> args, const fs::path& data) const {
    args.insert(args.end(), {"--data-dir", path_to_text(data)});
    return run_agent_program(args, env());
  }
  // `launcher`, when given, starts the agent (see AgentProcess).
  std::unique_ptr<AgentProcess> start(const fs::path& data, const std::vector<std::string>& launcher = {}) {
    ++runs_;
    return std::make_unique<AgentProcess>(launcher, std::vector<std::string>{"run", "--data-dir", path_to_text(data)},
                                          env(), scratch_ / ("agent-" + std::to_string(runs_) + ".out"));
  }
  void stop(AgentProcess& agent) {
    if (platform::host_is_windows()) {
      agent.kill();  // a Ctrl+C reaches the whole console there, not one child
      return;
    }
    EXPECT_EQ(agent.interrupt_and_wait(), 0) << agent.output();
  }

  // Written elsewhere, then renamed into `folder`, as exports usually arrive.
  void drop(const fs::path& folder, const std::string& name, const std::string& bytes) {
    const fs::path staged = scratch_ / "staging" / name;
    testing::write_bytes(staged, bytes);
    fs::rename(staged, folder / name);
  }

  std::vector<std::string> stored_paths() const {
    std::vector<std::string> out;
    for (const json::Value& f : server_.files()) out.push_back(f["path"].get<std::string>());
    return out;
  }
  bool stored(const std::string& path) const {
    for (const std::string& p : stored_paths()) {
      if (p == path) return true;
    }
    return false;
  }
  std::vector<std::string> queued_rels(const fs::path& data) const {
    std::vector<std::string> out;
    for (const QueueItem& item : queue_rows(data)) out.push_back(item.rel);
    return out;
  }

  // Runs the agent on `data` watching `watch`, which holds the data folder
  // under another spelling of one of the two; results dropped into the real
  // folder go up, the agent's own files never do.
  void expect_only_the_results_go_up(const fs::path& data, const fs::path& watch) {
    ASSERT_EQ(enrol_and_watch(data, server_.url(), "OWN-1", watch, env()), "");
    expect_only_the_results_go_up(start(data), data);
  }
  // The same with an agent started already on `data`, enrolled and watching.
  void expect_only_the_results_go_up(std::unique_ptr<AgentProcess> agent, const fs::path& data) {
    ASSERT_TRUE(agent->started());
    drop(real_, "result.csv", "sample,value\nA1,0.25\n");
    ASSERT_TRUE(testing::eventually([&] { return stored("result.csv"); }, kBound)) << agent->output();
    // By now every pass has seen the data folder's files for longer than the
    // settle time: config.json and token.bin were there from the start. One
    // file more, dropped after the first went up, gives the passes that
    // followed the time to queue what they would.
    drop(real_, "second.csv", "sample,value\nA2,0.5\n");
    ASSERT_TRUE(testing::eventually([&] { return stored("second.csv"); }, kBound)) << agent->output();
    stop(*agent);
    for (const std::string& path : stored_paths()) {
      EXPECT_TRUE(path == "result.csv" || path == "second.csv") << "the server holds " << path;
    }
    for (const std::string& rel : queued_rels(data)) {
      EXPECT_TRUE(rel == "result.csv" || rel == "second.csv") << "queued: " << rel;
    }
  }

  FakeServerProcess server_{{"--code", "OWN-1", "--code", "OWN-2", "--name", "HPLC 4"}};
  testing::TempDir scratch_{"vi-e2e-own"};
  fs::path real_ = scratch_ / "real";
  // A long name, so that Windows gives it a short one.
  fs::path data_ = real_ / "instrument data";
  int runs_ = 0;
};

TEST_F(OwnDataFolder, AWatchReachingTheDataFolderThroughAnotherSpellingSkipsIt) {
  // The data folder real/instrument data; the watch is real reached through
  // a link to it (Linux) or its short name (Windows).
  auto watch = testing::other_spelling(real_, scratch_ / "links" / "link");
  if (!watch) GTEST_SKIP() << watch.error().message();
  expect_only_the_results_go_up(data_, *watch);

  // Neither the data folder nor a folder in it is accepted that way.
  for (const fs::path& inside : {*watch / "instrument data", *watch / "instrument data" / "logs"}) {
    auto refused = cli({"watch", "add", path_to_text(inside)}, data_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error: " + path_to_text(inside) + " is inside the agent's data folder\n");
  }
}

TEST_F(OwnDataFolder, ADataFolderGivenThroughAnotherSpellingIsSkippedInTheRealFolder) {
  fs::create_directories(data_);
  auto data = testing::other_spelling(data_, scratch_ / "links" / "data-link");
  if (!data) GTEST_SKIP() << data.error().message();
  expect_only_the_results_go_up(*data, real_);

  for (const fs::path& inside : {data_, data_ / "logs"}) {
    auto refused = cli({"watch", "add", path_to_text(inside)}, *data);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error: " + path_to_text(inside) + " is inside the agent's data folder\n");
  }
}

// The agent's own files met in a watched folder as what they are, not by
// their path: a hard link to the token or to a log, and a second mount of the
// logs folder (Linux, as root: the agent runs in a mount namespace of its
// own, so the mount goes with it). The data folder lies outside the watch.
TEST_F(OwnDataFolder, HardLinksAndASecondMountOfItsFilesNeverGoUp) {
  const fs::path data = scratch_ / "data";
  ASSERT_EQ(enrol_and_watch(data, server_.url(), "OWN-1", real_, env()), "");
  // A day long gone: its log stays as it is, settled.
  testing::write_bytes(data / "logs" / "agent-2020-01-01.log", "2020-01-01T00:00:00.000000Z  INFO agent starting\n");
  std::vector<std::string> launcher;
  std::string no_mount;
  if (platform::host_is_windows()) {
    // On Windows a folder's second place is a junction or a mount point, a
    // link that the walk never follows (tested with the folder listing).
    no_mount = "a mount made for the agent alone cannot be shown to it under Wine, whose server opens the files "
               "outside any namespace the agent starts in";
  } else if (!platform::running_as_superuser()) {
    no_mount = "a second mount needs root";
  } else if (auto tried =
                 platform::run_process("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"}, {});
             !tried || tried->exit_code != 0) {
    no_mount = "no mount namespace could be made here: " + (tried ? tried->err : tried.error().message());
  } else {
    fs::create_directories(real_ / "exp" / "bindlogs");
    launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", path_to_text(data / "logs"),
                path_to_text(real_ / "exp" / "bindlogs")};
  }
  // Linked once the agent has taken its folder (its first call to the
  // server comes after that): it takes none of its files with a second name.
  const std::size_t before = server_.get("/fake/requests").size();
  auto agent = start(data, launcher);
  ASSERT_TRUE(agent->started()) << agent->output();
  ASSERT_TRUE(testing::eventually([&] { return server_.get("/fake/requests").size() > before; }, kBound))
      << agent->output();
  fs::create_directories(real_ / "exp" / "plain");
  std::error_code ec;
  fs::create_hard_link(data / "token.bin", real_ / "exp" / "plain" / "token-copy.bin", ec);
  if (ec) {
    stop(*agent);
    GTEST_SKIP() << "no hard links here: " << ec.message();
  }
  fs::create_hard_link(data / "logs" / "agent-2020-01-01.log", real_ / "exp" / "plain" / "old-log.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  expect_only_the_results_go_up(std::move(agent), data);
  if (!no_mount.empty()) GTEST_SKIP() << "the hard links were tested; the second mount was not: " << no_mount;
}

TEST_F(OwnDataFolder, ASecondAgentEndsAtOnceAndTheCommandsWorkBesideTheFirst) {
  fs::create_directories(scratch_ / "exports");
  ASSERT_EQ(enrol_and_watch(data_, server_.url(), "OWN-1", scratch_ / "exports", env()), "");
  auto first = start(data_);
  ASSERT_TRUE(first->started());
  drop(scratch_ / "exports", "a.csv", "sample,value\nA1,0.25\n");
  ASSERT_TRUE(testing::eventually([&] { return stored("a.csv"); }, kBound)) << first->output();

  const std::string refusal =
      "error: another agent is already running on this data folder (" + path_to_text(data_) + ")\n";
  // In the background, bounded: an agent that is let in would run on.
  AgentProcess second({"run", "--data-dir", path_to_text(data_)}, env(), scratch_ / "second.out");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_for_exit(), 1) << second.output();
  EXPECT_EQ(second.output(), refusal);
  EXPECT_TRUE(fs::exists(data_ / "agent.lock"));

  // The commands that take no lock, beside the running agent.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"status"}, {"queue", "list"}, {"watch", "list"}, {"watch", "add", path_to_text(real_)},
           {"watch", "remove", path_to_text(real_)}, {"enroll", "OWN-2", "--server", server_.url()}, {"unenroll"}}) {
    auto run = cli(args, data_);
    EXPECT_EQ(run.exit_code, 0) << args[0] << ": " << run.err;
  }
  EXPECT_TRUE(first->running()) << first->output();

  // Killed, the first leaves no stale lock: the next agent starts (and ends
  // on the token removed above, which only a running agent could pass).
  first->kill();
  auto next = cli({"run"}, data_);
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(next.err, "error: this PC is not enrolled yet: run `vestrana-instrument enroll <code>` with a code from "
                      "Settings > Instruments\n");
}

TEST_F(OwnDataFolder, TheServiceBesideAConsoleRunReportsTheFailure) {
  if (platform::host_is_windows()) {
    GTEST_SKIP() << "systemd's notification protocol is Linux's; the Service Control Manager's side is in the "
                    "service tests under Wine";
  }
  fs::create_directories(scratch_ / "exports");
  ASSERT_EQ(enrol_and_watch(data_, server_.url(), "OWN-1", scratch_ / "exports", env()), "");
  auto console = start(data_);
  ASSERT_TRUE(console->started());
  ASSERT_TRUE(testing::eventually([&] { return console->output().find("agent starting") != std::string::npos; },
                                  kBound))
      << console->output();

  auto bound = platform::bind_notify_socket(scratch_ / "notify");
  ASSERT_TRUE(bound) << bound.error().chain();
  auto socket = std::move(*bound);
  auto service_env = env();
  service_env.emplace_back("NOTIFY_SOCKET", path_to_text(scratch_ / "notify"));
  AgentProcess service({"service-run", "--data-dir", path_to_text(data_)}, service_env, scratch_ / "service.out");
  ASSERT_TRUE(service.started());
  EXPECT_EQ(socket->next(120s), "READY=1\nSTATUS=Running");
  EXPECT_EQ(socket->next(120s), "STOPPING=1\nSTATUS=Stopped");
  EXPECT_EQ(service.wait_for_exit(), 1);
  const std::string refusal = "another agent is already running on this data folder (" + path_to_text(data_) + ")";
  EXPECT_EQ(service.output(), "error: " + refusal + "\n");
  std::string logged;
  for (const auto& entry : fs::directory_iterator(data_ / "logs")) logged += testing::read_bytes(entry.path());
  EXPECT_NE(logged.find("ERROR agent: " + refusal), std::string::npos) << logged;

  EXPECT_TRUE(console->running()) << console->output();
  stop(*console);
}

}  // namespace
}  // namespace vi::e2e
