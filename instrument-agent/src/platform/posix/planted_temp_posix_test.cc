// A temporary sibling that another account put where a write will make its
// own (Linux): a file of that account's, kept open to read whatever lands in
// it. The write removes it and makes a file of its own; the planted file
// never gets a byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/fs.h"
#include "platform/held_folder.h"
#include "platform/posix/fd.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

TEST(PlantedTemporaryFile, AFileOfAnotherAccountIsNeverWrittenThrough) {
  struct Writer {
    const char* name;
    std::function<Result<void>(const fs::path& target, std::string_view bytes)> write;
  } writers[] = {
      {"write_atomic", [](const fs::path& target, std::string_view bytes) { return write_atomic(target, bytes); }},
      {"write_atomic_in",
       [](const fs::path& target, std::string_view bytes) -> Result<void> {
         VI_ASSIGN(walked, walk_to_folder(target.parent_path(), ""));
         return write_atomic_in(walked.held, target.filename(), bytes);
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    testing::TempDir tmp("vi-planted-temp");
    const fs::path target = tmp / "token.bin";
    const fs::path temp = temp_sibling(target);
    testing::write_bytes(target, "old");
    testing::write_bytes(temp, "planted");
    ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
    const uid_t planter = ::geteuid() == 0 ? testing::unused_account_id() : ::geteuid();
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(temp.c_str(), planter, planter), 0);
    }
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Fd held(fd);
    struct stat planted {};
    ASSERT_EQ(::fstat(held.get(), &planted), 0);

    auto written = writer.write(target, "the secret token");
    ASSERT_TRUE(written) << written.error().chain();

    struct stat made {};
    ASSERT_EQ(::lstat(target.c_str(), &made), 0);
    EXPECT_NE(made.st_ino, planted.st_ino);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_bytes(target), "the secret token");
    char seen[64] = {};
    EXPECT_EQ(::pread(held.get(), seen, sizeof(seen), 0), 7);
    EXPECT_EQ(std::string(seen), "planted");
    struct stat after {};
    ASSERT_EQ(::fstat(held.get(), &after), 0);
    EXPECT_EQ(after.st_uid, planter);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

}  // namespace
}  // namespace vi::platform
