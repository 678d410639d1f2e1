// Whether a folder lies on a network share, which decides how an `auto` watch
// is served (network shares rarely deliver change notifications reliably).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vi::platform {

// What the text of a Windows path says on its own.
enum class NetworkText {
  Network,     // \\server\share, //server/share, \\?\UNC\..., \\.\device
  NotNetwork,  // everything else without a drive letter, and \\?\ paths other than \\?\UNC\ .
  DriveLetter, // "X:" begins the path, or follows \\?\ or \\.\ : the drive's type decides
};

// The Windows text rules, on the bytes of the UTF-8 text, exact and
// case-sensitive. Pure; the same on both platforms.
NetworkText windows_network_text(std::string_view text);

// The drive letter of a path whose text is NetworkText::DriveLetter: "X:" at
// its start or after \\?\ or \\.\ (the same drive, spelled otherwise); none
// for any other path. Pure; the same on both platforms.
std::optional<char> windows_drive_letter(std::string_view text);

// Linux: whether a mount of `type`, as /proc/self/mountinfo names it, keeps
// its files on another machine: NFS, SMB/CIFS, AFS, Coda, NCP, 9P, CephFS and
// every FUSE file system (sshfs, rclone, davfs2, gvfs, s3fs, ...) except
// fuseblk, which serves a local disk (such as an NTFS drive). statfs cannot
// tell fuse from fuseblk. Pure; the same on both platforms.
bool is_network_mount_type(std::string_view type);

// Linux: the type of the mount of device `major`:`minor` in `mountinfo`, text
// in the form of /proc/self/mountinfo, with its octal escapes ("\040")
// undone; none when no well-formed line names that device. Pure; the same on
// both platforms.
std::optional<std::string> mount_type_of_device(std::string_view mountinfo, unsigned major, unsigned minor);

// True when `folder` lies on a network share. Windows: the text rules, and for
// a drive letter whether the drive's root ("X:\") is a mapped network drive.
// Linux: the text says nothing ("//server/share" is the local folder
// /server/share); the type of the mount that holds the folder counts
// (is_network_mount_type), read from /proc/self/mountinfo, or when that names
// no mount of the folder's device, the file system's type by statfs (NFS,
// SMB/CIFS/SMB2, AFS, Coda, NCP, 9P, CephFS, FUSE). Anything that cannot be
// asked (a missing folder) is not a network path. Has no state; asks the
// system afresh at every call; safe on any thread.
bool is_network_path(const std::filesystem::path& folder);

}  // namespace vi::platform
