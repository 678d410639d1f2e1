#include "platform/network_path.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

TEST(WindowsNetworkText, Table) {
  struct Case {
    const char* text;
    NetworkText expected;
  } cases[] = {
      {"\\\\server\\share\\export", NetworkText::Network},
      {"//server/share", NetworkText::Network},
      {"\\\\?\\UNC\\server\\share\\export", NetworkText::Network},
      {"\\\\?\\unc\\server\\share", NetworkText::NotNetwork},
      // The same drive in the verbatim and the device form: the drive's type
      // decides, as for C:\export.
      {"\\\\?\\C:\\export", NetworkText::DriveLetter},
      {"\\\\.\\C:\\export", NetworkText::DriveLetter},
      {"\\\\.\\z:", NetworkText::DriveLetter},
      {"//./Z:/export", NetworkText::DriveLetter},
      {"\\\\.\\C:export", NetworkText::Network},
      {"\\\\.\\UNC\\server\\share", NetworkText::Network},
      {"\\\\.\\pipe\\x", NetworkText::Network},
      {"\\\\?\\Volume{0}\\export", NetworkText::NotNetwork},
      {"\\\\", NetworkText::Network},
      {"\\\\?\\", NetworkText::NotNetwork},
      {"\\\\?\\UNC", NetworkText::NotNetwork},
      {"\\\\?\\UNC\\", NetworkText::Network},
      {"\\/server", NetworkText::NotNetwork},
      {"Z:\\export", NetworkText::DriveLetter},
      {"z:\\export", NetworkText::DriveLetter},
      {"z:", NetworkText::DriveLetter},
      {"export", NetworkText::NotNetwork},
      {"/data/export", NetworkText::NotNetwork},
      {"\\", NetworkText::NotNetwork},
      {"", NetworkText::NotNetwork},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_network_text(c.text), c.expected) << c.text;
}

TEST(WindowsDriveLetter, AsWrittenAfterAnyPrefix) {
  EXPECT_EQ(windows_drive_letter("Z:\\export"), 'Z');
  EXPECT_EQ(windows_drive_letter("\\\\?\\m:\\export"), 'm');
  EXPECT_EQ(windows_drive_letter("\\\\.\\M:"), 'M');
  EXPECT_EQ(windows_drive_letter("\\\\.\\pipe\\x"), std::nullopt);
  EXPECT_EQ(windows_drive_letter("\\\\server\\share"), std::nullopt);
}

TEST(LinuxMountType, Table) {
  struct Case {
    const char* type;
    bool network;
  } cases[] = {
      // FUSE: every user-space file system counts, but the one over a local
      // block device.
      {"fuse.sshfs", true},
      {"fuse.rclone", true},
      {"fuse.gvfsd-fuse", true},
      {"fuse.s3fs", true},
      {"fuse.ceph-fuse", true},
      {"fuse", true},  // davfs2 mounts without a subtype
      {"fuseblk", false},
      {"fuseblk.ntfs", false},
      {"fusectl", false},
      {"fuse.", false},
      // Kernel network file systems.
      {"ceph", true},
      {"nfs", true},
      {"nfs4", true},
      {"cifs", true},
      {"smb3", true},
      {"smbfs", true},
      {"afs", true},
      {"coda", true},
      {"ncpfs", true},
      {"9p", true},
      // Local, some with names close to the network ones.
      {"nfsd", false},
      {"rpc_pipefs", false},
      {"cephfs", false},
      {"ext4", false},
      {"xfs", false},
      {"btrfs", false},
      {"tmpfs", false},
      {"overlay", false},
      {"vfat", false},
      {"ntfs3", false},
      {"NFS", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_network_mount_type(c.type), c.network) << '"' << c.type << '"';
}

TEST(LinuxMountInfo, TheTypeOfTheMountOfADevice) {
  const std::string table =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      // No optional fields, a blank in the mount point.
      "88 27 0:52 / /mnt/lab\\040share rw,nosuid - fuse.sshfs lab@server:/export rw,user_id=0\n"
      // Several optional fields.
      "89 27 0:53 / /media/ntfs rw,relatime shared:5 master:2 propagate_from:2 - fuseblk /dev/sdb1 rw\n"
      // A blank in the subtype.
      "90 27 0:54 / /mnt/odd rw - fuse.my\\040fs odd rw\n"
      // A bind mount of the same file system.
      "91 27 0:52 /sub /mnt/bound rw - fuse.sshfs lab@server:/export rw\n"
      // Damaged lines.
      "92 27 8:1 / /broken rw shared:1 ext4\n"
      "93 27 8:x / /broken rw - ext4 /dev/sda1 rw\n"
      "\n"
      "94 27 8:10 / /data rw - xfs /dev/sda10 rw";  // no final line break
  const struct {
    unsigned major, minor;
    std::optional<std::string> type;
  } cases[] = {
      {254, 0, "ext4"},       {0, 52, "fuse.sshfs"}, {0, 53, "fuseblk"},   {0, 54, "fuse.my fs"},
      {0, 20, "proc"},        {8, 10, "xfs"},        {8, 1, std::nullopt}, {0, 5, std::nullopt},
      {25, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mount_type_of_device(table, c.major, c.minor), c.type) << c.major << ":" << c.minor;
  }
  EXPECT_EQ(mount_type_of_device("", 254, 0), std::nullopt);
}

TEST(IsNetworkPath, LocalFoldersAreNot) {
  testing::TempDir tmp("vi-network-test");
  EXPECT_FALSE(is_network_path(tmp.path()));
  EXPECT_FALSE(is_network_path(tmp / "missing"));
  EXPECT_FALSE(is_network_path("export"));
  if (host_is_windows()) {
    EXPECT_TRUE(is_network_path("\\\\server\\share\\export"));
    EXPECT_TRUE(is_network_path("//server/share"));
    EXPECT_FALSE(is_network_path("\\\\?\\C:\\export"));
    // The device form of a local folder is the local folder: not polled.
    EXPECT_FALSE(is_network_path(path_from_text("\\\\.\\" + path_to_text(tmp.path()))));
  } else {
    // On Linux "//server/share" is the local folder /server/share.
    EXPECT_FALSE(is_network_path("//server/share"));
  }
}

}  // namespace
}  // namespace vi::platform
