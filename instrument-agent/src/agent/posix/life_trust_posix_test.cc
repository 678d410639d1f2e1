// The agent and the files of other accounts, with real owners and modes
// (Linux, as root: only root gives files to other accounts). At start a
// data folder, settings, a code or a token that another account could have
// written stops the agent before it sends anything; while it runs, such
// settings or such a code are not taken, with one warning. And what the
// agent makes in its data folder is its own account's alone.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "agent/life_test_fixture.h"
#include "platform/fs.h"
#include "testing/posix/account_folder.h"

namespace vi::life_test {
namespace {

using testing::mode_of;

// Gives `path` to `owner`:`group_name` with `mode`.
void give(const fs::path& path, const char* owner, const char* group_name, mode_t mode) {
  const passwd* user = ::getpwnam(owner);
  const group* grp = ::getgrnam(group_name);
  ASSERT_TRUE(user != nullptr && grp != nullptr) << owner << ":" << group_name;
  ASSERT_EQ(::chown(path.c_str(), user->pw_uid, grp->gr_gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class AgentLifeAsRoot : public AgentLife {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to other accounts";
  }
};

struct Refusal {
  std::string name;
  bool pending;  // a pending code that the server would take
  // Makes something of the data folder another account's; returns the
  // message that the agent ends with.
  std::function<std::string(AgentLife&)> arrange;
};

TEST_F(AgentLifeAsRoot, AtStartAnythingAnotherAccountCouldHaveWrittenStopsTheAgentUnsent) {
  std::vector<Refusal> cases = {
      {"a service account's data folder", true,
       [](AgentLife& t) {
         give(t.data, "daemon", "daemon", 0700);
         return "data folder " + path_to_text(t.data) + " belongs to another account (daemon)";
       }},
      {"a data folder where every account may rename entries", true,
       [](AgentLife& t) {
         give(t.data, "root", "root", 0777);
         return "data folder " + path_to_text(t.data) + " can be written by every account";
       }},
      {"another account's settings, with a code waiting", true,
       [](AgentLife& t) {
         give(t.config_file(), "daemon", "daemon", 0644);
         return path_to_text(t.config_file()) + " belongs to another account (daemon)";
       }},
      {"settings a shared group may write", false,
       [](AgentLife& t) {
         give(t.config_file(), "root", "users", 0664);
         return path_to_text(t.config_file()) + " can be written by the group users";
       }},
      {"another account's token", false,
       [](AgentLife& t) {
         give(token_path(t.data), "daemon", "daemon", 0600);
         return path_to_text(token_path(t.data)) + " belongs to another account (daemon)";
       }},
      {"another account's code", true,
       [](AgentLife& t) {
         give(pending_enrolment_path(t.data), "daemon", "daemon", 0600);
         return path_to_text(pending_enrolment_path(t.data)) + " belongs to another account (daemon)";
       }},
      {"a root's data folder where every account may add entries", true,
       [](AgentLife& t) {
         give(t.data, "root", "root", 01777);
         return "data folder " + path_to_text(t.data) + " can be written by every account";
       }},
  };
  // What the agent opens by name once it has taken the folder, planted by
  // another account: a queue of its own, its journals, the status, a log,
  // the lock, a temporary sibling.
  const QueueStoreFiles queue = queue_store_files(queue_path({}));
  for (const fs::path& name : {queue.database, queue.journal, queue.wal, status_path({}), agent_lock_path({}),
                               logs_path({}) / "agent-2025-01-01.log", platform::temp_sibling(config_path({}))}) {
    cases.push_back({"another account's " + path_to_text(name), true, [name](AgentLife& t) {
                       const fs::path planted = t.data / name;
                       fs::create_directories(planted.parent_path());
                       testing::write_bytes(planted, "planted");
                       give(planted, "daemon", "daemon", 0644);
                       return path_to_text(planted) + " belongs to another account (daemon)";
                     }});
  }
  config.watches = {watch_of(watch_dir)};
  testing::write_bytes(watch_dir / "result.csv", "1,2\n");
  const fs::path base = data;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    data = base / std::to_string(&c - cases.data());
    fs::create_directories(data);
    ready();
    if (c.pending) {
      server.add_enrolment_code("GOOD", "test-token");
      ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "GOOD"));
    }
    const std::string message = c.arrange(*this);
    logs.clear();
    server.clear_requests();

    start();
    Result<void> ended = finish();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().chain(), message + std::string(kOwnDataFolderHint));
    EXPECT_NE(ended.error().find<platform::UntrustedPath>(), nullptr);
    EXPECT_EQ(server.request_count(), 0u) << "no code spent, no settings fetched, nothing sent";
    EXPECT_EQ(life_count(), 0u);
    EXPECT_EQ(fs::exists(pending_enrolment_path(data)), c.pending);
    EXPECT_EQ(logged("pending enrolment failed"), 0u);
  }
}

// Root's commands on a service's data folder keep working (inspection and
// setup tests); root's agent there would act as root on what the service's
// account wrote, so it is refused, and makes nothing in the folder.
TEST_F(AgentLifeAsRoot, RootOnAServiceAccountsFolderIsRefused) {
  config.watches = {watch_of(watch_dir)};
  ready();
  for (const fs::path& file : {config_file(), token_path(data)}) give(file, "daemon", "daemon", 0600);
  give(data, "daemon", "daemon", 0700);
  start();
  Result<void> ended = finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), "data folder " + path_to_text(data) + " belongs to another account (daemon)" +
                                       std::string(kOwnDataFolderHint));
  EXPECT_EQ(server.request_count(), 0u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) names.insert(path_to_text(entry.path().filename()));
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "token.bin"}));
}

class RunningAsRoot : public AgentLifeAsRoot {
 protected:
  void SetUp() override {
    AgentLifeAsRoot::SetUp();
    if (IsSkipped()) return;
    config.watches = {watch_of(watch_dir)};
    ready();
  }
  void run() {
    start();
    ASSERT_TRUE(running());
    ASSERT_TRUE(wait_ticks(2));
    logs.clear();
  }
  // `bytes` put in place as another account's file `target`, under a time
  // of its own: the agent never sees it as root's.
  void put_foreign(const fs::path& target, const std::string& bytes) {
    const fs::path temp = root / "foreign.tmp";
    testing::write_bytes(temp, bytes);
    give(temp, "daemon", "daemon", 0644);
    set_mtime(temp, unique_mtime());
    fs::rename(temp, target);
  }
  void put_foreign_config(const AgentConfig& settings) { put_foreign(config_file(), *config_text(settings)); }
};

TEST_F(RunningAsRoot, SettingsOfAnotherAccountAreNotTakenWithOneWarning) {
  run();
  const fs::path second = root / "second";
  fs::create_directories(second);
  AgentConfig two = config;
  two.watches.push_back(watch_of(second));
  two.heartbeat_secs = 77;
  put_foreign_config(two);

  const std::string warning = "settings file changed but cannot be read: ";
  ASSERT_TRUE(eventually([&] { return logged(warning) == 1; }));
  auto warned = logs.starting(warning);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].message, warning + path_to_text(config_file()) + " belongs to another account (daemon)");
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(logged(warning), 1u) << "once";
  EXPECT_EQ(life()->config_copy().watches.size(), 1u) << "the settings in force stay";
  EXPECT_EQ(life()->config_copy().heartbeat_secs, config.heartbeat_secs);
  EXPECT_EQ(logged("folder list changed"), 0u);

  // Given to root, with its time unchanged: taken at the next tick.
  give(config_file(), "root", "root", 0600);
  ASSERT_TRUE(eventually([&] { return logged("folder list changed") == 1; }));
  EXPECT_EQ(life()->config_copy().watches.size(), 2u);

  // Root's, but one that every account may write: the warning says so, as
  // the start would.
  give(config_file(), "root", "root", 0666);
  set_mtime(config_file(), unique_mtime());
  ASSERT_TRUE(eventually([&] { return logged(warning) == 2; }));
  EXPECT_EQ(logs.starting(warning)[1].message, warning + path_to_text(config_file()) + " can be written by every account");
  stop_ok();
}

// The heartbeat's save of the server's settings takes nothing of another
// account's file either: it writes the settings in force over it.
TEST_F(RunningAsRoot, TheServersSettingsAreSavedOverAnotherAccountsFile) {
  run();
  AgentConfig planted = config;
  planted.watches.push_back(watch_of(root / "planted"));
  put_foreign_config(planted);
  ASSERT_TRUE(eventually([&] { return logged("settings file changed but cannot be read: ") == 1; }));
  server.set_instrument({{"id", 7}, {"name", "renamed"}});
  ASSERT_TRUE(eventually([&] { return logged("instrument settings changed on the server") == 1; }));
  ASSERT_TRUE(eventually([&] { return testing::owner_of(config_file()) == 0; }));
  auto stored = stored_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->watches.size(), 1u) << "the planted watch is not taken";
  ASSERT_TRUE(stored->instrument);
  EXPECT_EQ(stored->instrument->name, "renamed");
  stop_ok();
}

TEST_F(RunningAsRoot, ACodeOfAnotherAccountIsNotTakenWithOneWarning) {
  server.set_token("the-new-token");  // the life's token is rejected
  run();
  ASSERT_TRUE(life()->status_copy().revoked);
  server.add_enrolment_code("NEW-CODE", "the-new-token", {{"id", 7}, {"name", "HPLC"}});
  put_foreign(pending_enrolment_path(data), pending_enrolment_text({"NEW-CODE", server.base_url()}));

  const std::string warning = "pending enrolment not taken: ";
  ASSERT_TRUE(eventually([&] { return logged(warning) == 1; }));
  auto warned = logs.starting(warning);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].message,
            warning + path_to_text(pending_enrolment_path(data)) + " belongs to another account (daemon)");
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(logged(warning), 1u) << "once";
  EXPECT_EQ(count(kEnrolRoute), 0u) << "the code is not spent";
  EXPECT_EQ(life_count(), 1u);

  // Root's: exchanged, and a new life follows with the new token.
  give(pending_enrolment_path(data), "root", "root", 0600);
  ASSERT_TRUE(running(2));
  EXPECT_EQ(count(kEnrolRoute), 1u);
  stop_ok();
}

// Everything the agent makes in a data folder of its own making, from the
// folder down to the queue's journals, is its account's alone, and so are
// the folders above that it makes.
TEST_F(AgentLife, WhatTheAgentMakesIsItsAccountsAlone) {
  struct Umask {
    mode_t saved = ::umask(022);
    ~Umask() { ::umask(saved); }
  } usual_umask;
  const fs::path above = root / "above";
  data = above / "data";
  // No token yet: the agent makes the data folder and ends.
  start();
  ASSERT_FALSE(finish());
  EXPECT_EQ(mode_of(above), 0700u) << "every folder that it makes";

  config.watches = {watch_of(watch_dir)};
  ASSERT_TRUE(save_config(config_file(), config));
  server.add_enrolment_code("GOOD", "test-token");
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "GOOD"));
  testing::write_bytes(watch_dir / "result.csv", "1,2\n");
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return server.stored_count() == 1 && fs::exists(status_path(data)); }));
  stop_ok();

  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const std::string name = path_to_text(fs::relative(entry.path(), data));
    seen.insert(name);
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << name;
  }
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* made : {"logs", "config.json", "token.bin", "status.json", "queue.sqlite", "agent.lock"}) {
    EXPECT_EQ(seen.count(made), 1u) << made;
  }
}

}  // namespace
}  // namespace vi::life_test
