// The Linux answer to "is this a network folder": the mount table first, the
// statfs type when the table does not name the device.
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/posix/network_fs.h"

namespace vi::platform {
namespace {

constexpr unsigned long kExt4 = 0xEF53, kNfs = 0x6969, kFuse = 0x65735546, kCeph = 0x00C36400, kSmb2 = 0xFE534D42;

TEST(NetworkFileSystem, TheMountTableDecidesWhereItNamesTheDevice) {
  const dev_t dev = makedev(0, 52);
  const std::string table = "88 27 0:52 / /mnt/lab rw,nosuid - fuse.sshfs lab@server:/export rw\n";
  const std::string blk = "89 27 0:52 / /media/ntfs rw - fuseblk /dev/sdb1 rw\n";
  const std::string other = "90 27 0:53 / /mnt/lab rw - fuse.sshfs lab@server:/export rw\n";
  const struct {
    std::string_view table;
    unsigned long magic;
    bool network;
  } cases[] = {
      {table, kFuse, true},  {blk, kFuse, false},   {table, kExt4, true}, {blk, kNfs, false},
      // The device is not named: statfs's type alone, where FUSE counts, since
      // fuse and fuseblk cannot be told apart there.
      {other, kFuse, true},  {other, kExt4, false}, {"", kNfs, true},     {"", kCeph, true},
      {"", kSmb2, true},     {"", kExt4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_file_system(dev, c.magic, c.table), c.network) << fmt::format("{:#x} {}", c.magic, c.table);
  }
}

}  // namespace
}  // namespace vi::platform
