// The agent's reads of config.json, the pending code and token.bin, and its
// data folder, with real owners and modes (Linux, as root: only root gives
// files to other accounts).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/text.h"
#include "platform/trust.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

// Who besides root could change a file or folder, and the words that say so.
struct Outsider {
  const char* what;
  const char* owner;  // an account's name
  const char* group;  // a group's name
  mode_t mode;
  std::optional<std::string> words;  // none: trusted
};

const Outsider kFileOwners[] = {
    {"root's, for every account to read", "root", "root", 0644, std::nullopt},
    {"writable by root's group", "root", "root", 0664, std::nullopt},
    {"another account's", "daemon", "daemon", 0600, "belongs to another account (daemon)"},
    {"writable by every account", "root", "root", 0666, "can be written by every account"},
    {"writable by a shared group", "root", "users", 0660, "can be written by the group users"},
};

void give(const fs::path& path, const Outsider& o) {
  const passwd* user = ::getpwnam(o.owner);
  const group* grp = ::getgrnam(o.group);
  ASSERT_TRUE(user != nullptr && grp != nullptr) << o.owner << ":" << o.group;
  ASSERT_EQ(::chown(path.c_str(), user->pw_uid, grp->gr_gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

// Whether a read succeeded, its value dropped.
template <class T>
Result<void> done(Result<T> read) {
  if (!read) return fail(std::move(read.error()));
  return {};
}

class AgentReadsPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to other accounts";
    ASSERT_TRUE(ensure_data_dirs(data_));
    AgentConfig config;
    config.server = "https://lab.example.org";
    ASSERT_TRUE(save_config(config_path(data_), config));
    ASSERT_TRUE(save_pending_enrolment(data_, "https://lab.example.org", "CODE-1"));
    ASSERT_TRUE(write_token(token_path(data_), "tok-1"));
  }

  testing::TempDir tmp_{"vi-agent-reads-posix"};
  fs::path data_ = tmp_ / "data";
};

TEST_F(AgentReadsPosix, EachReadRefusesAFileThatAnotherAccountCouldChange) {
  const platform::TrustedAccounts trusted = platform::trusted_accounts();
  struct Reader {
    fs::path file;
    std::function<Result<void>()> read;
  } readers[] = {
      {config_path(data_), [&] { return done(load_config(config_path(data_), trusted)); }},
      {pending_enrolment_path(data_), [&] { return done(read_pending_enrolment(data_, trusted)); }},
      {token_path(data_), [&] { return done(read_token(token_path(data_), trusted)); }},
  };
  for (const Reader& r : readers) {
    for (const Outsider& o : kFileOwners) {
      SCOPED_TRACE(path_to_text(r.file.filename()) + ", " + o.what);
      give(r.file, o);
      Result<void> read = r.read();
      if (!o.words) {
        EXPECT_TRUE(read) << read.error().chain();
        continue;
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().chain(), path_to_text(r.file) + " " + *o.words);
      EXPECT_NE(read.error().find<platform::UntrustedPath>(), nullptr);
    }
    give(r.file, kFileOwners[0]);
  }
}

TEST(AgentDataFolderPosix, AFolderThatAnotherAccountControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives folders to other accounts";
  testing::TempDir tmp("vi-agent-folder-posix");
  const Outsider cases[] = {
      {"root's", "root", "root", 0755, std::nullopt},
      {"sticky, every account may add to it", "root", "root", 01777, std::nullopt},
      // Root running the agent on a service's folder would do as root what
      // that account wrote.
      {"a service account's", "daemon", "daemon", 0700, "belongs to another account (daemon)"},
      {"every account may rename its entries", "root", "root", 0777, "can be written by every account"},
      {"a shared group may rename its entries", "root", "users", 0775, "can be written by the group users"},
  };
  for (const Outsider& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = tmp / c.what;
    fs::create_directories(data);
    give(data, c);
    Result<void> ensured = ensure_data_dirs(data, platform::trusted_accounts());
    if (!c.words) {
      EXPECT_TRUE(ensured) << ensured.error().chain();
      EXPECT_TRUE(fs::is_directory(logs_path(data)));
      continue;
    }
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().chain(), "data folder " + path_to_text(data) + " " + *c.words);
    EXPECT_NE(ensured.error().find<platform::UntrustedPath>(), nullptr);
    EXPECT_FALSE(fs::exists(logs_path(data))) << "nothing is made in it";
  }
}

}  // namespace
}  // namespace vi
