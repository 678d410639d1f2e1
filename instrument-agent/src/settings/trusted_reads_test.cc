// The agent's own reads of the files it acts on (config.json, the pending
// code, token.bin) and of its data folder take nothing that an account it
// does not trust could have written. On every system the test's own account
// is left out of the trusted ones, so that its files stand for another
// account's (Wine keeps no owners of its own); on Linux, as root, files and
// folders are given real owners and modes too.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "platform/user.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/agent_lock.h"
#include "settings/pending_enrolment.h"
#include "settings/status_file.h"
#include "settings/token.h"
#include "store/queue_store.h"
#include "testing/acl.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

// Each reader of the agent, reading what the data folder holds with `trusted`.
struct AgentRead {
  const char* what;
  fs::path (*file)(const fs::path& data);
  std::function<Result<void>(const fs::path& data, const platform::TrustedAccounts& trusted)> read;
};

const AgentRead kAgentReads[] = {
    {"config.json", &config_path,
     [](const fs::path& data, const platform::TrustedAccounts& trusted) -> Result<void> {
       VI_ASSIGN(config, load_config(config_path(data), trusted));
       if (config.server != "https://lab.example.org") return fail("read another server: " + config.server);
       return {};
     }},
    {"pending-enrolment.json", &pending_enrolment_path,
     [](const fs::path& data, const platform::TrustedAccounts& trusted) -> Result<void> {
       VI_ASSIGN(pending, read_pending_enrolment(data, trusted));
       if (!pending || pending->code != "CODE-1") return fail("read no code");
       return {};
     }},
    {"token.bin", &token_path,
     [](const fs::path& data, const platform::TrustedAccounts& trusted) -> Result<void> {
       VI_ASSIGN(token, read_token(token_path(data), trusted));
       if (token != std::optional<std::string>("tok-1")) return fail("read no token");
       return {};
     }},
};

// Linux: who besides root could change a file or folder, and the words
// that say so.
struct Outsider {
  const char* what;
  const char* owner;  // "account:group"
  fs::perms mode;
  std::optional<std::string> words;  // none: trusted
  // An access control list's entry for this account, with rw- (rwx for a
  // folder), and the list's mask; none: no list.
  const char* acl_user = nullptr;
  std::uint16_t acl_mask = 0;
};

constexpr fs::perms kRw = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kGroupRead = fs::perms::group_read, kGroupWrite = fs::perms::group_write,
                    kOthersRead = fs::perms::others_read, kOthersWrite = fs::perms::others_write;

const Outsider kFileOwners[] = {
    {"root's, for every account to read", "root:root", kRw | kGroupRead | kOthersRead, std::nullopt},
    {"writable by root's group", "root:root", kRw | kGroupRead | kGroupWrite | kOthersRead, std::nullopt},
    {"another account's", "daemon:daemon", kRw, "belongs to another account (daemon)"},
    {"writable by every account", "root:root", kRw | kGroupRead | kGroupWrite | kOthersRead | kOthersWrite,
     "can be written by every account"},
    {"writable by a shared group", "root:users", kRw | kGroupRead | kGroupWrite, "can be written by the group users"},
    {"another account may write it by its access list", "root:root", kRw | kGroupRead | kOthersRead,
     "can be written by daemon", "daemon", platform::kAclRead | platform::kAclWrite},
    {"the same, its write masked off", "root:root", kRw | kGroupRead | kOthersRead, std::nullopt, "daemon",
     platform::kAclRead},
};

bool gives_owners() { return !platform::host_is_windows() && platform::running_as_superuser(); }

// Gives `path` the owner, mode and access list of `o` (a list that it had
// before removed); false when the file system keeps no lists.
bool give(const fs::path& path, const Outsider& o) {
  auto owned = platform::run_process("/bin/chown", {o.owner, path_to_text(path)}, {});
  EXPECT_TRUE(owned && owned->exit_code == 0)
      << path_to_text(path) << ": " << (owned ? owned->err : owned.error().chain());
  fs::permissions(path, o.mode);
  auto removed = testing::remove_acl(path);
  EXPECT_TRUE(removed) << removed.error().chain();
  if (o.acl_user == nullptr) return true;
  if (auto why = testing::acls_unavailable(path)) {
    std::printf("skipped \"%s\": %s\n", o.what, why->c_str());
    return false;
  }
  auto user = platform::account_ids(o.acl_user);
  EXPECT_TRUE(user) << o.acl_user;
  const bool folder = fs::is_directory(path);
  const std::uint16_t perm = platform::kAclRead | platform::kAclWrite | (folder ? platform::kAclExecute : 0);
  auto set = testing::set_acl(path, testing::acl_list(static_cast<std::uint32_t>(o.mode),
                                                      {{platform::kAclUser, perm, user ? user->uid : 0}}, o.acl_mask));
  EXPECT_TRUE(set) << set.error().chain();
  return true;
}

class AgentReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dirs(data_));
    AgentConfig config;
    config.server = "https://lab.example.org";
    ASSERT_TRUE(save_config(config_path(data_), config));
    ASSERT_TRUE(save_pending_enrolment(data_, "https://lab.example.org", "CODE-1"));
    ASSERT_TRUE(write_token(token_path(data_), "tok-1"));
  }

  testing::TempDir tmp_{"vi-agent-reads"};
  fs::path data_ = tmp_ / "data";
};

TEST_F(AgentReads, TakeOnlyWhatTheTrustedAccountsOwn) {
  const platform::TrustedAccounts nobody_trusted{};
  for (const AgentRead& r : kAgentReads) {
    SCOPED_TRACE(r.what);
    Result<void> own = r.read(data_, platform::trusted_accounts());
    EXPECT_TRUE(own) << own.error().chain();

    Result<void> refused = r.read(data_, nobody_trusted);
    ASSERT_FALSE(refused);
    // The file and who owns it, in the message that a log line shows alone.
    EXPECT_TRUE(refused.error().message().starts_with(path_to_text(r.file(data_)) + " belongs to another account ("))
        << refused.error().chain();
    EXPECT_EQ(refused.error().chain(), refused.error().message());
    EXPECT_NE(refused.error().find<platform::UntrustedPath>(), nullptr);
  }
  // The commands read the settings as they are.
  EXPECT_TRUE(load_config(config_path(data_)));
}

TEST_F(AgentReads, EachReadRefusesAFileThatAnotherAccountCouldChange) {
  if (!gives_owners()) GTEST_SKIP() << "only root on Linux gives files to other accounts";
  const platform::TrustedAccounts trusted = platform::trusted_accounts();
  for (const AgentRead& r : kAgentReads) {
    for (const Outsider& o : kFileOwners) {
      SCOPED_TRACE(std::string(r.what) + ", " + o.what);
      if (!give(r.file(data_), o)) continue;
      Result<void> read = r.read(data_, trusted);
      if (!o.words) {
        EXPECT_TRUE(read) << read.error().chain();
        continue;
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().chain(), path_to_text(r.file(data_)) + " " + *o.words);
      EXPECT_NE(read.error().find<platform::UntrustedPath>(), nullptr);
    }
    (void)give(r.file(data_), kFileOwners[0]);
  }
}

TEST_F(AgentReads, AMissingFileIsStillNothingThere) {
  for (const AgentRead& r : kAgentReads) fs::remove(r.file(data_));
  const platform::TrustedAccounts nobody_trusted{};
  auto config = load_config(config_path(data_), nobody_trusted);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->server, std::string(kDefaultServer));
  auto pending = read_pending_enrolment(data_, nobody_trusted);
  ASSERT_TRUE(pending) << pending.error().chain();
  EXPECT_EQ(*pending, std::nullopt);
  auto token = read_token(token_path(data_), nobody_trusted);
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(*token, std::nullopt);
}

// A pending enrolment that cannot be taken says which file it is, in the
// message alone (which the agent's log line shows).
TEST_F(AgentReads, ADamagedPendingEnrolmentNamesItsFile) {
  const std::string shown = path_to_text(pending_enrolment_path(data_));
  struct Case {
    const char* content;
    std::string message;
  } cases[] = {
      {"{\"code\":", shown + " is not a valid pending enrolment: EOF while parsing a value at line 1 column 8"},
      {R"({"code":"c"})", shown + " is not a valid pending enrolment: missing field `server` at line 1 column 12"},
  };
  for (const Case& c : cases) {
    testing::write_bytes(pending_enrolment_path(data_), c.content);
    auto read = read_pending_enrolment(data_);
    ASSERT_FALSE(read) << c.content;
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().chain(), c.message);
  }
  fs::remove(pending_enrolment_path(data_));
  fs::create_directories(pending_enrolment_path(data_) / "x");
  auto folder = read_pending_enrolment(data_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + shown);
  EXPECT_TRUE(platform::is_not_regular_file(folder.error())) << folder.error().chain();
}

// The data folder itself: one that an untrusted account controls is refused
// before anything is made in it; one that the agent makes is its own.
TEST(AgentDataFolder, IsRefusedBeforeAnythingIsMadeInItUnlessTrusted) {
  testing::TempDir tmp("vi-agent-folder");
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  auto refused = ensure_data_dirs(data, platform::TrustedAccounts{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("data folder " + path_to_text(data) +
                                                    " belongs to another account ("))
      << refused.error().chain();
  EXPECT_NE(refused.error().find<platform::UntrustedPath>(), nullptr);
  EXPECT_FALSE(fs::exists(logs_path(data)));

  const fs::path fresh = tmp / "above" / "fresh";
  ASSERT_TRUE(ensure_data_dirs(fresh, platform::trusted_accounts()));
  EXPECT_TRUE(fs::is_directory(logs_path(fresh)));
  for (const fs::path& made : {fresh, logs_path(fresh)}) {
    auto outsider = platform::folder_outsider(made, platform::trusted_accounts(), platform::Judged::OwnFolder);
    ASSERT_TRUE(outsider) << outsider.error().chain();
    EXPECT_EQ(*outsider, std::nullopt) << made;
  }
}

TEST(AgentDataFolder, IsRefusedWhenAnotherAccountOwnsItOrMayRenameItsEntries) {
  if (!gives_owners()) GTEST_SKIP() << "only root on Linux gives folders to other accounts";
  testing::TempDir tmp("vi-agent-folder-owners");
  constexpr fs::perms kOwn = fs::perms::owner_all, kRead = fs::perms::group_read | fs::perms::group_exec |
                                                           fs::perms::others_read | fs::perms::others_exec;
  const Outsider cases[] = {
      {"root's", "root:root", kOwn | kRead, std::nullopt},
      // No other account may add anything to it, though it may rename only
      // what is its own.
      {"sticky, every account may add to it", "root:root", fs::perms::all | fs::perms::sticky_bit,
       "can be written by every account"},
      // Root running the agent on a service's folder would do as root what
      // that account wrote.
      {"a service account's", "daemon:daemon", kOwn, "belongs to another account (daemon)"},
      {"every account may rename its entries", "root:root", fs::perms::all, "can be written by every account"},
      {"a shared group may rename its entries", "root:users", kOwn | kRead | fs::perms::group_write,
       "can be written by the group users"},
      {"root's alone by its mode, another account's to write by its access list", "root:root", kOwn,
       "can be written by daemon", "daemon", platform::kAclRead | platform::kAclWrite | platform::kAclExecute},
  };
  for (const Outsider& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = tmp / c.what;
    fs::create_directories(data);
    if (!give(data, c)) continue;
    Result<void> ensured = ensure_data_dirs(data, platform::trusted_accounts());
    if (!c.words) {
      EXPECT_TRUE(ensured) << ensured.error().chain();
      EXPECT_TRUE(fs::is_directory(logs_path(data)));
      continue;
    }
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().chain(), "data folder " + path_to_text(data) + " " + *c.words + std::string(kOwnDataFolderHint));
    EXPECT_NE(ensured.error().find<platform::UntrustedPath>(), nullptr);
    EXPECT_FALSE(fs::exists(logs_path(data))) << "nothing is made in it";
  }
}

// A folder on the way that every account may rename the entries of, deeper
// than a folder that lies in a shared one (the test's own under /tmp): the
// agent and the commands refuse the data folder below it.
TEST(AgentDataFolder, IsRefusedBelowAFolderOnTheWayThatEveryAccountMayChange) {
  if (platform::host_is_windows()) GTEST_SKIP() << "modes give Windows folders no rules";
  testing::TempDir tmp("vi-agent-way");
  const fs::path way = tmp / "way";
  fs::create_directories(way / "data");
  fs::permissions(way, fs::perms::all);
  for (const bool agent : {true, false}) {
    SCOPED_TRACE(agent ? "the agent" : "a command");
    for (const fs::path& data : {way / "data", way / "fresh"}) {
      auto ensured = agent ? ensure_data_dirs(data, platform::trusted_accounts()) : ensure_data_dirs(data);
      ASSERT_FALSE(ensured) << data;
      EXPECT_EQ(ensured.error().message(), "data folder " + path_to_text(data) + " lies in " + path_to_text(way) +
                                               ", which can be written by every account" +
                                               std::string(kOwnDataFolderHint));
      EXPECT_FALSE(fs::exists(logs_path(data)));
    }
  }
}

// The entries that the agent opens by their names once it has taken the data
// folder: each one that another account may change is refused at the take,
// by the agent and by the commands that write the folder, before anything is
// made, locked or read.
TEST(AgentDataFolder, EveryEntryThatTheAgentOpensIsTakenAsItsSettingsAre) {
  if (!gives_owners()) GTEST_SKIP() << "only root on Linux gives files to other accounts";
  testing::TempDir tmp("vi-agent-entries");
  const fs::path none;
  const QueueStoreFiles queue = queue_store_files(queue_path(none));
  const fs::path entries[] = {queue.database,           queue.journal,         queue.wal,
                              queue.shm,                status_path(none),     agent_lock_path(none),
                              logs_path(none) / "agent-2025-01-01.log",      platform::temp_sibling(config_path(none)),
                              config_path(none),        token_path(none),      pending_enrolment_path(none)};
  struct Taker {
    const char* who;
    std::function<Result<void>(const fs::path&)> take;
  } takers[] = {
      {"the agent", [](const fs::path& d) { return ensure_data_dirs(d, platform::trusted_accounts()); }},
      {"a command", [](const fs::path& d) { return ensure_data_dirs(d); }},
  };
  for (const Taker& t : takers) {
    for (const fs::path& entry : entries) {
      for (const Outsider& o : kFileOwners) {
        SCOPED_TRACE(std::string(t.who) + ", " + path_to_text(entry) + ", " + o.what);
        const fs::path data = tmp / "data";
        fs::remove_all(data);
        fs::create_directories(data / "logs");
        testing::write_bytes(data / entry, "planted");
        give(data / entry, o);
        Result<void> taken = t.take(data);
        if (!o.words) {
          EXPECT_TRUE(taken) << taken.error().chain();
          continue;
        }
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().chain(), path_to_text(data / entry) + " " + *o.words + std::string(kOwnDataFolderHint));
        EXPECT_NE(taken.error().find<platform::UntrustedPath>(), nullptr);
        EXPECT_FALSE(fs::exists(agent_lock_path(data)) && entry != agent_lock_path(none)) << "nothing is made";
      }
    }
  }
}

// What is not of its kind, the logs folder judged as the data folder is, and
// the same planted in a data folder that is still to be made at the moment
// it is taken (the take finds it as it is).
TEST(AgentDataFolder, EveryEntryIsOfItsKindAndTheLogsFolderIsTheAgentsAlone) {
  testing::TempDir tmp("vi-agent-kinds");
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> plant;
    std::string why;  // to follow "holds ..."; "" when taken
  } cases[] = {
      {"its own files", [](const fs::path& d) { testing::write_bytes(d / "queue.sqlite", "q"); }, ""},
      {"a name of a user's, a file", [](const fs::path& d) { testing::write_bytes(d / "notes.txt", "n"); }, ""},
      {"a folder in the place of a file",
       [](const fs::path& d) { fs::create_directories(d / "status.json"); }, "status.json, which is a folder, not a file"},
      {"a file in the place of logs", [](const fs::path& d) {
         fs::remove_all(d / "logs");
         testing::write_bytes(d / "logs", "x");
       }, "logs, which is a file, not a folder"},
      {"a folder in logs", [](const fs::path& d) { fs::create_directories(d / "logs" / "old"); },
       path_to_text(fs::path("logs") / "old") + ", which is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = tmp / "data";
    fs::remove_all(data);
    fs::create_directories(data / "logs");
    c.plant(data);
    Result<void> taken = ensure_data_dirs(data, platform::trusted_accounts());
    if (c.why.empty()) {
      EXPECT_TRUE(taken) << taken.error().chain();
      continue;
    }
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().chain(),
              "data folder " + path_to_text(data) + " holds " + c.why + std::string(kOwnDataFolderHint));
  }
  if (!gives_owners()) return;
  // Links, hard links and what is neither file nor folder (Linux: Wine keeps
  // no links of its own).
  const fs::path data = tmp / "linked";
  fs::create_directories(data / "logs");
  testing::write_bytes(tmp / "elsewhere", "x");
  fs::create_symlink(tmp / "elsewhere", data / "queue.sqlite");
  auto linked = ensure_data_dirs(data, platform::trusted_accounts());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().chain(),
            "data folder " + path_to_text(data) + " holds queue.sqlite, which is a link" + std::string(kOwnDataFolderHint));
  fs::remove(data / "queue.sqlite");
  fs::create_hard_link(tmp / "elsewhere", data / "agent.lock");
  auto hard = ensure_data_dirs(data, platform::trusted_accounts());
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().chain(), "data folder " + path_to_text(data) + " holds agent.lock, which has other links" +
                                      std::string(kOwnDataFolderHint));
  fs::remove(data / "agent.lock");
  // The logs folder lets no other account add to it either.
  for (const Outsider& o : {Outsider{"sticky logs", "root:root", fs::perms::all | fs::perms::sticky_bit,
                                     "can be written by every account"},
                            Outsider{"another account's logs", "daemon:daemon", fs::perms::owner_all,
                                     "belongs to another account (daemon)"}}) {
    SCOPED_TRACE(o.what);
    give(data / "logs", o);
    auto logs = ensure_data_dirs(data, platform::trusted_accounts());
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().chain(), path_to_text(data / "logs") + " " + *o.words + std::string(kOwnDataFolderHint));
  }
}

}  // namespace
}  // namespace vi
