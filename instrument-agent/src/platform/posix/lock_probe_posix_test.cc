// The Linux lock probe's two traps: leases on files of another owner, and the
// signal that a writer sends to the lease holder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock_probe.h"
#include "platform/posix/lease_probe.h"
#include "platform/posix/network_fs.h"
#include "platform/process.h"
#include "platform/user.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileVar = "VI_LEASE_FILE";
constexpr const char* kExpectVar = "VI_LEASE_EXPECT";

// Run as nobody (every privilege of root given up): probes the file and
// expects kExpectVar ("written" or "free").
VI_HELPER_PROCESS(LeaseProbeChild) {
  const auto file = env_text(kFileVar);
  const auto expect = env_text(kExpectVar);
  ASSERT_TRUE(file && expect) << "run by the lease tests only";
  ASSERT_TRUE(become_user("nobody"));
  ASSERT_FALSE(running_as_superuser());
  auto opened = InputFile::open(path_from_text(*file));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(is_being_written(*opened), *expect == "written");
}

class LeaseProbeAsAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_superuser()) GTEST_SKIP() << "needs root to act as a user without the right to take any lease";
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user named nobody";
    nobody_ = nobody->pw_uid;
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    testing::write_bytes(file_, "1,2,3\n");
  }

  // Probes the file in a child process running as nobody.
  void probe_as_nobody(const char* expect) {
    auto child =
        testing::spawn_helper_process("LeaseProbeChild", {{kFileVar, path_to_text(file_)}, {kExpectVar, expect}});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(child->wait().value_or(-1), 0);
  }

  testing::TempDir tmp_{"vi-lease-test"};
  fs::path file_ = tmp_ / "export.csv";
  uid_t nobody_ = 0;
};

TEST_F(LeaseProbeAsAnotherUser, WithoutOwningTheFileNoWriterCanBeSeen) {
  // The lease is refused (EACCES), so the probe cannot tell: it lets the file
  // go on to the hash, with or without a writer.
  probe_as_nobody("free");
  int writer = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  probe_as_nobody("free");
  ::close(writer);
}

TEST_F(LeaseProbeAsAnotherUser, TheOwnerSeesAWriterWithoutAnyPrivilege) {
  ASSERT_EQ(::chown(file_.c_str(), nobody_, static_cast<gid_t>(-1)), 0);
  probe_as_nobody("free");
  int writer = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  probe_as_nobody("written");
  ::close(writer);
}

// True once /proc/locks shows a lease of this process being broken.
bool lease_breaking() {
  const std::string locks = testing::read_bytes("/proc/locks");
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  std::size_t at = 0;
  while (at < locks.size()) {
    std::size_t end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    const std::string_view line(locks.data() + at, end - at);
    if (line.find("LEASE") != std::string_view::npos && line.find("BREAKING") != std::string_view::npos &&
        line.find(pid) != std::string_view::npos) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

TEST(LeaseProbe, AWriterOpeningWhileTheLeaseIsHeldLeavesTheProcessRunning) {
  testing::TempDir tmp("vi-lease-test");
  const fs::path file = tmp / "export.csv";
  testing::write_bytes(file, "1,2,3\n");
  std::thread writer;
  std::atomic<bool> opened{false};
  bool saw_break = false;
  const auto open_while_held = [&] {
    writer = std::thread([&] {
      // Blocks until the probe gives its lease back; the kernel meanwhile
      // signals this process.
      int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      opened = fd >= 0;
      if (fd >= 0) ::close(fd);
    });
    saw_break = testing::eventually(lease_breaking, std::chrono::seconds(60));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool written = probe_with_lease(fd, open_while_held, read_mount_table);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(saw_break) << "the writer never made the kernel break the lease";
  EXPECT_FALSE(written);
  EXPECT_TRUE(opened);
}

// A file that a program holds open for writing, on a folder taken as network
// by the mount table: the probe takes no lease there and leaves the decision
// to the settle time; on local mounts it sees the writer.
TEST(LeaseProbe, OnANetworkMountAWriterDoesNotHoldTheFileBack) {
  testing::TempDir tmp("vi-lease-test");
  const fs::path file = tmp / "export.csv";
  testing::write_bytes(file, "1,2,3\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  EXPECT_TRUE(probe_with_lease(reader, {}, read_mount_table)) << "the test's own folder is on a local disk";
  const struct {
    const char* type;
    bool held_back;
  } cases[] = {
      {"fuse.sshfs", false}, {"fuse.rclone", false}, {"fuse", false}, {"nfs4", false}, {"nfs", false},
      {"cifs", false},       {"ceph", false},        {"ext4", true},  {"fuseblk", true}, {"tmpfs", true},
  };
  for (const auto& c : cases) {
    // Another mount first, with the same device number but for the major.
    const std::string table = fmt::format(
        "21 1 {}:{} / /proc rw,relatime - proc proc rw\n"
        "36 1 {}:{} / /lab rw,relatime shared:1 - {} server:/export rw\n",
        major(st.st_dev) + 1, minor(st.st_dev), major(st.st_dev), minor(st.st_dev), c.type);
    EXPECT_EQ(probe_with_lease(reader, {}, [&] { return table; }), c.held_back) << c.type;
  }
  ::close(reader);
  ::close(writer);
}

}  // namespace
}  // namespace vi::platform
