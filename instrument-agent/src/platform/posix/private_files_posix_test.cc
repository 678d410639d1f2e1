// What the program makes for itself is its account's alone from the moment
// it is made, whatever the process's umask lets through, the folders that it
// makes on the way included; what exists keeps its mode until the program
// replaces it whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/append_file.h"
#include "platform/folder_owner.h"
#include "platform/fs.h"
#include "platform/reserve.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

// Runs `make` with no umask, so that only the mode given at creation counts.
void without_umask(const std::function<void()>& make) {
  const mode_t saved = ::umask(0);
  make();
  ::umask(saved);
}

TEST(PrivateFiles, MadeForTheirOwnerAlone) {
  testing::TempDir tmp("vi-private-files");
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> make;
    const char* made;  // the file that comes of it, in the folder
  } cases[] = {
      {"write_atomic of a new file", [](const fs::path& f) { ASSERT_TRUE(write_atomic(f / "config.json", "{}")); },
       "config.json"},
      {"write_atomic over a file that every account may read",
       [](const fs::path& f) {
         testing::write_bytes(f / "status.json", "old");
         ASSERT_EQ(::chmod((f / "status.json").c_str(), 0644), 0);
         ASSERT_TRUE(write_atomic(f / "status.json", "{}"));
       },
       "status.json"},
      {"write_atomic over the temporary file of an older writer",
       [](const fs::path& f) {
         testing::write_bytes(f / "pending-enrolment.tmp-write", "left");
         ASSERT_EQ(::chmod((f / "pending-enrolment.tmp-write").c_str(), 0666), 0);
         ASSERT_TRUE(write_atomic(f / "pending-enrolment.json", "{}"));
       },
       "pending-enrolment.json"},
      {"a daily log", [](const fs::path& f) { ASSERT_TRUE(AppendFile::open(f / "agent-2025-01-01.log")); },
       "agent-2025-01-01.log"},
      {"the room of a later write",
       [](const fs::path& f) {
         auto reserve = SpaceReserve::create(f, ".config.json.reserve-");
         ASSERT_TRUE(reserve) << reserve.error().chain();
         ASSERT_TRUE(reserve->replace(f / "config.json", "{}"));
       },
       "config.json"},
      {"a database that a library fills", [](const fs::path& f) { create_private_file(f / "queue.sqlite"); },
       "queue.sqlite"},
  };
  for (const Case& c : cases) {
    const fs::path folder = tmp / c.what;
    fs::create_directories(folder);
    without_umask([&] { c.make(folder); });
    EXPECT_EQ(mode_of(folder / c.made), 0600u) << c.what;
  }

  // A file that is there already keeps its mode: a library opens it as it is.
  testing::write_bytes(tmp / "queue.sqlite", "");
  ASSERT_EQ(::chmod((tmp / "queue.sqlite").c_str(), 0644), 0);
  create_private_file(tmp / "queue.sqlite");
  EXPECT_EQ(mode_of(tmp / "queue.sqlite"), 0644u);
}

// Under umask 000 a folder made with the system's default mode is
// world-writable: one on the way would let any account rename the data
// folder away.
TEST(PrivateFolders, EveryFolderMadeIsPrivateOnTheWayTooAndWhatExistsStaysAsItIs) {
  testing::TempDir tmp("vi-private-folders");
  without_umask([&] {
    ASSERT_TRUE(create_directories(tmp / "a" / "b" / "data", NewFolder::Private));
    ASSERT_TRUE(create_directories(tmp / "a" / "b" / "data" / "logs", NewFolder::PrivateInside));
    ASSERT_TRUE(create_directories(tmp / "c" / "d" / "logs", NewFolder::PrivateInside));
    ASSERT_TRUE(platform::create_directories(tmp / "shared"));
  });
  for (const fs::path& made : {tmp / "a", tmp / "a" / "b", tmp / "a" / "b" / "data", tmp / "a" / "b" / "data" / "logs",
                               tmp / "c", tmp / "c" / "d", tmp / "c" / "d" / "logs", tmp / "shared"}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }

  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0755), 0);
  ASSERT_TRUE(create_directories(tmp / "shared" / "inner", NewFolder::Private));
  EXPECT_EQ(mode_of(tmp / "shared"), 0755u);
  ASSERT_TRUE(create_directories(tmp / "shared", NewFolder::Private));
  EXPECT_EQ(mode_of(tmp / "shared"), 0755u);
}

}  // namespace
}  // namespace vi::platform
