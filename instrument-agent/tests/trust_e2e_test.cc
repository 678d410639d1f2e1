// The agent and the accounts of a shared lab PC (Linux, as root, which runs
// the programs as other accounts): an agent never takes a data folder that
// another account controls, whoever runs it, and sends nothing from it; a
// console user's own data folder, which the program makes, is that user's
// alone and runs; root's commands that read it keep working.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "base/text.h"
#include "platform/env.h"
#include "platform/notify_socket.h"
#include "platform/process.h"
#include "platform/user.h"
#include "program.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/status_file.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::milliseconds(180s);

// What starts the program as another account: the command line that follows
// (Accounts::as) without the program's path, which AgentProcess puts first.
const std::vector<std::string> kAsAccount = {"/bin/sh", "-c", "shift; exec /usr/bin/setpriv \"$@\"", "sh"};

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::host_is_windows()) GTEST_SKIP() << "Wine keeps no owners: the unit tests check the rules";
    if (!platform::running_as_superuser()) GTEST_SKIP() << "running the programs as other accounts needs root";
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    for (const char* name : {"nobody", "daemon"}) {
      auto ids = platform::account_ids(name);
      ASSERT_TRUE(ids) << name;
      ids_.push_back(*ids);
    }
    // The program where every account may run it (the build tree may lie in
    // root's home), and a home of nobody's own.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(scratch_ / "bin");
    fs::copy_file(built_program("vestrana-instrument"), program_);
    fs::create_directories(home_);
    give(home_, ids_[0].uid, ids_[0].gid);
    fs::create_directories(exports_);
    for (std::size_t account = 0; account < ids_.size(); ++account) {
      const fs::path keys = scratch_ / ("key-" + std::to_string(account));
      fs::create_directories(keys);
      give(keys, ids_[account].uid, ids_[account].gid);
    }
  }

  // The command line that runs the program as `account` (0: nobody, 1:
  // daemon), each with a key file of its own.
  std::vector<std::string> as(int account, std::vector<std::string> args) const {
    std::vector<std::string> line = {"--reuid=" + std::to_string(ids_[account].uid),
                                     "--regid=" + std::to_string(ids_[account].gid), "--clear-groups",
                                     path_to_text(program_)};
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }
  // The environment of `account` (2: root).
  std::vector<std::pair<std::string, std::string>> env(int account) const {
    return {{"VESTRANA_INSTRUMENT_DIR", ""},
            {"VESTRANA_BACKEND_URL", ""},
            {"HOME", "/nonexistent"},
            {kTestKeyFileVar, path_to_text(scratch_ / ("key-" + std::to_string(account)) / "protect.key")}};
  }
  platform::ProcessOutput run_as(int account, const std::vector<std::string>& args) const {
    auto run = platform::run_process("/usr/bin/setpriv", as(account, args), env(account));
    return run ? *run : platform::ProcessOutput{-1, "", run.error().chain()};
  }
  platform::ProcessOutput run_as_root(std::vector<std::string> args) const { return run_agent_program(args, env(2)); }

  // `run` on `data` as `account` (none: root) to its end, bounded should it
  // run instead: its exit code and what it wrote.
  std::string agent_run(std::optional<int> account, const fs::path& data) {
    const fs::path out = scratch_ / ("run-" + std::to_string(++runs_) + ".out");
    const std::vector<std::string> args = {"run", "--data-dir", path_to_text(data)};
    auto agent = account ? std::make_unique<AgentProcess>(kAsAccount, as(*account, args), env(*account), out)
                         : std::make_unique<AgentProcess>(args, env(2), out);
    const int code = agent->wait_for_exit();
    return std::to_string(code) + " " + agent->output();
  }

  std::size_t requests() const { return server_.get("/fake/requests").size(); }

  static void give(const fs::path& path, std::uint32_t uid, std::uint32_t gid) {
    auto r = platform::run_process("/bin/chown", {std::to_string(uid) + ":" + std::to_string(gid), path_to_text(path)}, {});
    ASSERT_TRUE(r && r->exit_code == 0) << path_to_text(path) << ": " << (r ? r->err : r.error().chain());
  }

  // Each entry below `folder` (and the folder itself, as "."): its owner's
  // name and its mode in octal.
  static std::map<std::string, std::string> owners_and_modes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    auto listed = platform::run_process("/usr/bin/find", {path_to_text(folder), "-printf", "%P\t%u %m\n"}, {});
    EXPECT_TRUE(listed && listed->exit_code == 0) << (listed ? listed->err : listed.error().chain());
    if (!listed) return out;
    std::size_t start = 0;
    for (std::size_t end; (end = listed->out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = listed->out.substr(start, end - start);
      const std::size_t tab = line.find('\t');
      out[tab == 0 ? "." : line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }

  std::vector<platform::AccountIds> ids_;
  int runs_ = 0;
  FakeServerProcess server_{{"--code", "CODE-1", "--code", "CODE-2", "--name", "HPLC 9"}};
  testing::TempDir scratch_{"vi-e2e-accounts"};
  fs::path program_ = scratch_ / "bin" / "vestrana-instrument";
  fs::path home_ = scratch_ / "home";
  fs::path exports_ = scratch_ / "exports";
};

// A data folder of nobody's that every account may write, with nobody's
// settings (watching a folder with a result in it) and a waiting code: root
// and daemon, running the agent on it, stop at once; no code is spent and no
// file is sent.
TEST_F(Accounts, AnAgentOnAnotherAccountsDataFolderStopsAndSendsNothing) {
  const fs::path data = scratch_ / "shared-data";
  fs::create_directories(data);
  AgentConfig settings;
  settings.server = server_.url();
  settings.settle_secs = 1;
  WatchConfig watch;
  watch.folder = exports_;
  settings.watches = {watch};
  ASSERT_TRUE(save_config(config_path(data), settings));
  ASSERT_TRUE(save_pending_enrolment(data, server_.url(), "CODE-1"));
  testing::write_bytes(exports_ / "result.csv", "1,2\n");
  // Root's group, so that what the folder's mode lets in is every account.
  for (const fs::path& p : {data, config_path(data), pending_enrolment_path(data)}) give(p, ids_[0].uid, 0);
  fs::permissions(data, fs::perms::all);

  const std::string hint = std::string(kOwnDataFolderHint) + "\n";
  const std::string refused = "error: data folder " + path_to_text(data) + " belongs to another account (nobody)" + hint;
  EXPECT_EQ(agent_run(std::nullopt, data), "1 " + refused);
  EXPECT_EQ(agent_run(1, data), "1 " + refused);
  // nobody's own, but every account may put its files there.
  EXPECT_EQ(agent_run(0, data), "1 error: data folder " + path_to_text(data) + " can be written by every account" + hint);

  EXPECT_EQ(requests(), 0u) << "no enrolment, no settings, no file";
  EXPECT_TRUE(server_.files().empty());
  EXPECT_TRUE(fs::exists(pending_enrolment_path(data)));
  EXPECT_FALSE(fs::exists(logs_path(data))) << "nothing is made in it";
}

// Each entry of `folder` by name, with its content ("<folder>" for a folder,
// "-> target" for a link), links not followed.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& path = entry.path();
    out[path_to_text(path.filename())] = fs::is_symlink(path)    ? "-> " + path_to_text(fs::read_symlink(path))
                                         : fs::is_directory(path) ? "<folder>"
                                                                  : testing::read_bytes(path);
  }
  return out;
}

// The daily logs of an agent go only into a data folder that the agent takes,
// and never through a link in the place of its log folder: the agent's
// refusal of another account's folder reaches the console, or systemd's
// journal from the service's standard error, and nothing of the log is made
// or written in that folder, nor in the folder that a link named "logs"
// there leads to (where a new day's file would also have pruned the oldest
// of 30). A data folder of root's own gets its daily log.
TEST_F(Accounts, NoLogIsWrittenIntoADataFolderThatTheAgentDoesNotTake) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  for (int day = 1; day <= 30; ++day) {
    testing::write_bytes(elsewhere / fmt::format("agent-2000-01-{:02}.log", day), "kept\n");
  }
  const std::map<std::string, std::string> before = contents(elsewhere);
  auto bound = platform::bind_notify_socket(scratch_ / "notify");
  ASSERT_TRUE(bound) << bound.error().chain();
  const std::unique_ptr<platform::NotifySocket> socket = std::move(*bound);
  auto root_env = env(2);
  root_env.emplace_back("NOTIFY_SOCKET", path_to_text(scratch_ / "notify"));
  // The service's run as systemd starts it: its exit code and its standard
  // error, once it has reported Running and then Stopped.
  auto service_run = [&](const fs::path& data) {
    auto run = run_agent_program({"service-run", "--data-dir", path_to_text(data)}, root_env);
    EXPECT_EQ(socket->next(kBound), "READY=1\nSTATUS=Running");
    EXPECT_EQ(socket->next(kBound), "STOPPING=1\nSTATUS=Stopped");
    return std::to_string(run.exit_code) + " " + run.err;
  };

  const fs::path foreign = scratch_ / "foreign-data";
  fs::create_directories(foreign);
  fs::create_directory_symlink(elsewhere, foreign / "logs");
  give(foreign, ids_[0].uid, ids_[0].gid);
  const std::string refused = "1 error: data folder " + path_to_text(foreign) + " belongs to another account (nobody)" +
                              std::string(kOwnDataFolderHint) + "\n";
  EXPECT_EQ(service_run(foreign), refused);
  EXPECT_EQ(agent_run(std::nullopt, foreign), refused);
  EXPECT_EQ(contents(foreign), (std::map<std::string, std::string>{{"logs", "-> " + path_to_text(elsewhere)}}));
  EXPECT_EQ(contents(elsewhere), before);

  // Root's own: the log folder is made there; a link in its place is
  // refused before anything is written.
  const fs::path own = scratch_ / "own-data";
  const std::string not_enrolled_text =
      "this PC is not enrolled yet: run `vestrana-instrument enroll <code>` with a code from Settings > Instruments";
  const std::string not_enrolled = "error: " + not_enrolled_text + "\n";
  EXPECT_EQ(service_run(own), "1 " + not_enrolled);
  const std::map<std::string, std::string> logs = contents(logs_path(own));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs.begin()->second.find("ERROR agent: " + not_enrolled_text), std::string::npos)
      << logs.begin()->second;

  fs::remove_all(logs_path(own));
  fs::create_directory_symlink(elsewhere, logs_path(own));
  EXPECT_EQ(service_run(own), "1 error: data folder " + path_to_text(own) + " holds logs, which is a link" +
                                  std::string(kOwnDataFolderHint) + "\n");
  EXPECT_EQ(contents(elsewhere), before);
}

// A data folder of root's that other accounts may add files to (every one,
// the sticky bit notwithstanding, or a shared group): root's commands that
// write it refuse it as the agent does, before anything is sent or written,
// so no enrolment code is spent on a folder that the agent would not take,
// and each refusal says how to make the folder the account's alone.
TEST_F(Accounts, TheCommandsThatWriteTheDataFolderRefuseOneThatTheAgentWould) {
  struct Case {
    const char* what;
    std::uint32_t group;
    fs::perms mode;
    std::string words;
  } cases[] = {
      {"sticky, every account may add to it", 0, fs::perms::all | fs::perms::sticky_bit,
       "can be written by every account"},
      {"a shared group may add to it", ids_[1].gid, fs::perms::owner_all | fs::perms::group_all,
       "can be written by the group daemon"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = scratch_ / ("open-" + std::to_string(n++));
    const std::string shown = path_to_text(data);
    fs::create_directories(data);
    give(data, 0, c.group);
    fs::permissions(data, c.mode);
    const std::string refused = "error: data folder " + shown + " " + c.words + std::string(kOwnDataFolderHint) + "\n";
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"enroll", "CODE-1", "--server", server_.url()},
             {"enroll", "CODE-1", "--defer", "--server", server_.url()},
             {"watch", "add", path_to_text(exports_)},
             {"run"}}) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--data-dir", shown});
      auto ran = run_as_root(args);
      EXPECT_EQ(ran.exit_code, 1) << command[0];
      EXPECT_EQ(ran.err, refused) << command[0];
    }
    EXPECT_EQ(requests(), 0u) << "no code spent, nothing sent";
    EXPECT_TRUE(fs::is_empty(data)) << "nothing written";
  }
}

// nobody's own data folder, made by the program: private from the start,
// and the agent runs there; root's agent is refused there, root's commands
// that read it work.
TEST_F(Accounts, AConsoleUsersOwnDataFolderIsTheirsAloneAndRuns) {
  const fs::path data = home_ / "instrument" / "data";
  const std::string shown = path_to_text(data);
  auto deferred = run_as(0, {"enroll", "CODE-2", "--defer", "--server", server_.url(), "--data-dir", shown});
  ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
  auto watched = run_as(0, {"watch", "add", path_to_text(exports_), "--settle-secs", "1", "--data-dir", shown});
  ASSERT_EQ(watched.exit_code, 0) << watched.err;
  // Every folder that the program makes, those above the data folder too.
  EXPECT_EQ(fs::status(home_ / "instrument").permissions(), fs::perms::owner_all) << "private from the start";

  AgentProcess agent(kAsAccount, as(0, {"run", "--data-dir", shown}),
                     env(0), scratch_ / "agent.out");
  ASSERT_TRUE(agent.started());
  testing::write_bytes(exports_ / "result.csv", "1,2\n");
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const json::Value& f : server_.files()) {
          if (f["path"] == "result.csv") return true;
        }
        return false;
      },
      kBound))
      << agent.output();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(status_path(data)); }, kBound)) << agent.output();
  EXPECT_EQ(agent.interrupt_and_wait(), 0) << agent.output();

  const std::map<std::string, std::string> made = owners_and_modes(data);
  for (const auto& [name, owner_and_mode] : made) {
    const bool folder = name == "." || name == "logs";
    EXPECT_EQ(owner_and_mode, folder ? "nobody 700" : "nobody 600") << name;
  }
  for (const char* name : {".", "config.json", "token.bin", "status.json", "queue.sqlite", "agent.lock", "logs"}) {
    EXPECT_EQ(made.count(name), 1u) << name;
  }
  bool logged = false;
  for (const auto& entry : made) logged = logged || entry.first.starts_with("logs/agent-");
  EXPECT_TRUE(logged) << "a daily log";

  const std::size_t before = requests();
  auto by_root = run_as_root({"run", "--data-dir", shown});
  EXPECT_EQ(by_root.exit_code, 1);
  EXPECT_EQ(by_root.err, "error: data folder " + shown + " belongs to another account (nobody)" +
                            std::string(kOwnDataFolderHint) + "\n");
  EXPECT_EQ(requests(), before);

  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"status"}, {"queue", "list", "--done"}, {"watch", "list"}}) {
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--data-dir", shown});
    auto read = run_as_root(args);
    EXPECT_EQ(read.exit_code, 0) << command[0] << ": " << read.err;
  }
}

}  // namespace
}  // namespace vi::e2e
