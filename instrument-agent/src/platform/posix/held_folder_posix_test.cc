// What stands under a held folder's names after the walk (Linux): a link
// put in a file's place is neither read nor written through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/held_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

TEST(HeldFolderLinks, ALinkPutInAFilesPlaceIsNotFollowed) {
  testing::TempDir dir("vi-held-links");
  fs::create_directories(dir / "data");
  testing::write_bytes(dir / "elsewhere.json", "{\"server\": \"http://127.0.0.1:1\"}");
  auto walked = walk_to_folder(dir / "data", "");
  ASSERT_TRUE(walked) << walked.error().chain();

  // After the check: config.json and its temporary sibling become links.
  fs::create_symlink(dir / "elsewhere.json", dir / "data" / "config.json");
  auto read = read_file_in(walked->held, "config.json");
  ASSERT_FALSE(read) << "read through the link: " << *read;
  EXPECT_TRUE(is_not_regular_file(read.error())) << read.error().chain();

  // The link in the temporary sibling's place goes, not its target, and the
  // one in the file's place is replaced: the file is the folder's own, its
  // owner's alone.
  fs::create_symlink(dir / "elsewhere.json", dir / "data" / "config.tmp-write");
  auto written = write_atomic_in(walked->held, "config.json", "{}");
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data" / "config.tmp-write")));
  EXPECT_FALSE(fs::is_symlink(dir / "data" / "config.json"));
  EXPECT_EQ(testing::read_bytes(dir / "data" / "config.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::read_bytes(dir / "elsewhere.json"), "{\"server\": \"http://127.0.0.1:1\"}");
}

// The folder renamed away after the walk and another put in its place: what
// is written goes into the folder that was checked.
TEST(HeldFolderLinks, AFolderSwappedAfterTheWalkIsNotWrittenInto) {
  testing::TempDir dir("vi-held-swap");
  fs::create_directories(dir / "data");
  auto walked = walk_to_folder(dir / "data", "");
  ASSERT_TRUE(walked) << walked.error().chain();
  fs::rename(dir / "data", dir / "moved");
  fs::create_directories(dir / "data");
  ASSERT_TRUE(write_atomic_in(walked->held, "pending-enrolment.json", "{}"));
  EXPECT_TRUE(fs::exists(dir / "moved" / "pending-enrolment.json"));
  EXPECT_TRUE(fs::is_empty(dir / "data"));
}

// The folders the install makes get their final modes when made, whatever
// the umask lets through: the service's own for its account alone, the way
// to it searchable by all.
TEST(HeldFolderLinks, FoldersAreMadeWithTheirFinalModes) {
  testing::TempDir dir("vi-held-modes");
  auto walked = walk_to_folder(dir / "way" / "data", "");
  ASSERT_TRUE(walked) << walked.error().chain();
  const mode_t before = ::umask(0);
  auto way = walked->held.make_folder("way", HeldFolder::Use::Way);
  auto own = way ? way->make_folder("data", HeldFolder::Use::Own) : Result<HeldFolder>(fail("no way"));
  ::umask(before);
  ASSERT_TRUE(own) << own.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "way").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "way" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace vi::platform
