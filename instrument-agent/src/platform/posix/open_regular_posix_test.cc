// The opens of the program's own files never wait on a FIFO, but they wait
// out another process's lease on a regular file while the kernel breaks it,
// as a blocking open does: a test's writer, or a command, must not fail
// because a scan's lock probe held the file for a moment.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "base/text.h"
#include "platform/append_file.h"
#include "platform/env.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFolderVar = "VI_LEASE_HOLDER_FOLDER";

// Takes a read lease on <folder>/file, says <folder>/holding (or
// <folder>/no-lease where the file system has none), and lets the lease go
// once it is told of a break (SIGIO, taken here rather than delivered).
VI_HELPER_PROCESS(LeaseHolder) {
  const auto folder = env_text(kFolderVar);
  ASSERT_TRUE(folder) << "run by the lease test only";
  const fs::path dir = path_from_text(*folder);
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &io, nullptr), 0);
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    testing::write_bytes(dir / "no-lease", "");
    return;
  }
  testing::write_bytes(dir / "holding", "");
  const timespec bound{120, 0};
  ASSERT_EQ(::sigtimedwait(&io, nullptr, &bound), SIGIO) << "never told of a break";
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
}

TEST(OpenRegular, WaitsOutAnotherProcesssLeaseOnTheFile) {
  testing::TempDir tmp("vi-lease");
  testing::write_bytes(tmp / "file", "held");
  auto child = testing::spawn_helper_process("LeaseHolder", {{kFolderVar, path_to_text(tmp.path())}}, tmp / "child.out");
  ASSERT_TRUE(child) << child.error().chain();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp / "holding") || fs::exists(tmp / "no-lease"); }, 120s));
  if (fs::exists(tmp / "no-lease")) {
    ASSERT_EQ(child->wait().value_or(-1), 0);
    GTEST_SKIP() << "no leases on this file system";
  }
  // Opening for writing breaks the read lease; the holder lets it go.
  auto opened = AppendFile::open(tmp / "file");
  EXPECT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(child->wait().value_or(-1), 0) << testing::read_bytes(tmp / "child.out");
}

}  // namespace
}  // namespace vi::platform
