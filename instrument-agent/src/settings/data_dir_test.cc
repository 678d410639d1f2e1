/*
 * Tests the data-folder rules: the pure default-location rule for both path styles and for narrow
 * and wide strings, the Windows join, the default drawn from this process's environment, the fixed
 * entry names, and ensure_data_dirs making nested folders and naming what it could not make or
 * take. The EnsureDataDirs fixture gives each test a fresh temporary root that the tests build
 * inside.
 */
#include "settings/data_dir.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "settings/agent_lock.h"
#include "settings/pending_enrolment.h"
#include "settings/status_file.h"
#include "settings/token.h"
#include "store/queue_store.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

TEST(DataDir, WindowsRule) {
  struct Case {
    Opt instrument_dir;
    Opt program_data;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "C:\\ProgramData\\Vestrana\\Instrument"},
      {std::nullopt, "D:\\Data", "D:\\Data\\Vestrana\\Instrument"},
      {std::nullopt, "D:\\Data\\", "D:\\Data\\Vestrana\\Instrument"},
      {std::nullopt, "D:/Data/", "D:/Data/Vestrana\\Instrument"},
      {std::nullopt, "E:", "E:Vestrana\\Instrument"},
      {std::nullopt, "", "Vestrana\\Instrument"},
      {"", "D:\\Data", "D:\\Data\\Vestrana\\Instrument"},
      {"relative\\dir", "D:\\Data", "relative\\dir"},
      {"\\\\server\\share\\vi", std::nullopt, "\\\\server\\share\\vi"},
  };
  for (const auto& c : cases) {
    // Unset values print as "<unset>" so a failure names its case.
    EXPECT_EQ(data_dir_from_env(platform::PathStyle::Windows, c.instrument_dir, c.program_data), c.expected)
        << c.instrument_dir.value_or("<unset>") << " / " << c.program_data.value_or("<unset>");
  }
  // the same rule on the wide strings that Windows stores
  EXPECT_EQ(data_dir_from_env<std::wstring>(platform::PathStyle::Windows, std::nullopt, L"C:\\PD"),
            L"C:\\PD\\Vestrana\\Instrument");
}

TEST(DataDir, PosixRule) {
  EXPECT_EQ(data_dir_from_env<std::string>(platform::PathStyle::Posix, std::nullopt, std::nullopt),
            "/var/lib/vestrana-instrument");
  // An empty instrument dir falls back, and the Posix rule ignores the ProgramData value.
  EXPECT_EQ(data_dir_from_env<std::string>(platform::PathStyle::Posix, "", "/ignored"), "/var/lib/vestrana-instrument");
  EXPECT_EQ(data_dir_from_env<std::string>(platform::PathStyle::Posix, "rel/dir", std::nullopt), "rel/dir");
}

TEST(DataDir, WindowsJoin) {
  EXPECT_EQ(windows_join<std::string>("C:", "x"), "C:x");
  // A digit before the colon is no drive, so a separator is added.
  EXPECT_EQ(windows_join<std::string>("1:", "x"), "1:\\x");  // not a drive letter
  EXPECT_EQ(windows_join<std::string>("C:\\", "x"), "C:\\x");
  EXPECT_EQ(windows_join<std::string>("", "x"), "x");
}

TEST(DataDir, DefaultFollowsTheEnvironment) {
  // The variable is saved here and restored at the end; EXPECT rather than ASSERT keeps the
  // restore reachable when a check fails.
  auto saved = platform::env_text("VESTRANA_INSTRUMENT_DIR");
  platform::set_env("VESTRANA_INSTRUMENT_DIR", "some/relative dir");
  EXPECT_EQ(default_data_dir(), fs::path("some/relative dir"));
  // Setting the variable empty, not unsetting it, exercises the rule that an empty value counts as
  // unset. On Windows only the last component is checked, because ProgramData differs between
  // hosts.
  platform::set_env("VESTRANA_INSTRUMENT_DIR", "");
  fs::path fallback = default_data_dir();
  EXPECT_NE(fallback, fs::path());
  if (platform::host_is_windows()) {
    EXPECT_EQ(fallback.filename(), fs::path("Instrument"));
  } else {
    EXPECT_EQ(fallback, fs::path("/var/lib/vestrana-instrument"));
  }
  if (saved) {
    platform::set_env("VESTRANA_INSTRUMENT_DIR", *saved);
  } else {
    platform::unset_env("VESTRANA_INSTRUMENT_DIR");
  }
}

// The names of the data folder's entries, each spelled here once more: an
// agent of another version finds its files under these names.
TEST(DataDir, NamesOfItsEntries) {
  const fs::path data("d");
  const struct {
    fs::path (*path_of)(const fs::path&);
    const char* name;
  } cases[] = {
      {&config_path, "config.json"},
      {&token_path, "token.bin"},
      {&pending_enrolment_path, "pending-enrolment.json"},
      {&status_path, "status.json"},
      {&queue_path, "queue.sqlite"},
      {&agent_lock_path, "agent.lock"},
      {&logs_path, "logs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path_of(data), data / c.name) << c.name;
  // The SQLite side files are expected beside the database, each named by adding a suffix to the
  // database name.
  const QueueStoreFiles queue = queue_store_files(queue_path(data));
  EXPECT_EQ(queue.database, data / "queue.sqlite");
  EXPECT_EQ(queue.wal, data / "queue.sqlite-wal");
  EXPECT_EQ(queue.shm, data / "queue.sqlite-shm");
  EXPECT_EQ(queue.journal, data / "queue.sqlite-journal");
}

class EnsureDataDirs : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"vi-data-dir-test"};
  fs::path root_ = tmp_.path();
};

TEST_F(EnsureDataDirs, CreatesEveryLevelAndLogs) {
  fs::path data = root_ / "x" / "y" / "data";
  // One call makes x, y, data and logs. The second call, made after a config is written, shows
  // that the existing folder is taken again with its content untouched.
  ASSERT_TRUE(ensure_data_dirs(data));
  EXPECT_TRUE(fs::is_directory(logs_path(data)));
  ASSERT_TRUE(platform::write_atomic(config_path(data), "{}"));
  ASSERT_TRUE(ensure_data_dirs(data));
  EXPECT_EQ(platform::read_file(config_path(data)).value(), "{}");
}

// A file in the way: the error names the folder that could not be made, with
// the platform's error as its cause.
TEST_F(EnsureDataDirs, NamesTheFolderThatCouldNotBeMade) {
  // The temporary root is first taken as a data folder itself, so it holds its logs folder, and
  // "file" and "data" are then made inside it.
  ASSERT_TRUE(ensure_data_dirs(root_));
  ASSERT_TRUE(platform::write_atomic(root_ / "file", "x"));
  fs::path data = root_ / "data";
  ASSERT_TRUE(platform::create_directories(data));
  const struct {
    fs::path data_dir;
    fs::path named;
  } cases[] = {
      {root_ / "file", root_ / "file"},
      {root_ / "file" / "below", root_ / "file" / "below"},
  };
  // One case has a file in the data folder's place and one has the data folder below a file. Both
  // fail on making the folder, with "create {path}" as the message and a cause that carries the
  // system's error code.
  for (const auto& c : cases) {
    auto made = ensure_data_dirs(c.data_dir);
    ASSERT_FALSE(made) << c.data_dir;
    EXPECT_EQ(made.error().message(), "create " + path_to_text(c.named));
    ASSERT_NE(made.error().cause(), nullptr);
    EXPECT_TRUE(made.error().cause()->os_code().has_value()) << made.error().chain();
  }
  // The data folder is there, "logs" is a file: not of its kind.
  ASSERT_TRUE(platform::write_atomic(data / "logs", "x"));
  auto logs = ensure_data_dirs(data);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message(), "data folder " + path_to_text(data) + " holds logs, which is a file, not a folder" +
                                        std::string(kOwnDataFolderHint));
}

}  // namespace
}  // namespace vi
