// Whether a folder lies on a network share, which decides how an `auto` watch
// is served (network shares rarely deliver change notifications reliably).
#pragma once

#include <filesystem>
#include <string_view>

namespace vi::platform {

// What the text of a Windows path says on its own.
enum class NetworkText {
  Network,     // \\server\share, //server/share, \\?\UNC\..., \\.\device
  NotNetwork,  // everything else without a drive letter, and \\?\ paths other than \\?\UNC\ .
  DriveLetter, // "X:" begins the path: the drive's type decides
};

// The Windows text rules, on the bytes of the UTF-8 text, exact and
// case-sensitive. Pure; the same on both platforms.
NetworkText windows_network_text(std::string_view text);

// True when `folder` lies on a network share. Windows: the text rules, and for
// a drive letter whether the drive's root ("X:\") is a mapped network drive.
// Linux: the text says nothing ("//server/share" is the local folder
// /server/share); the folder's file system is asked and a network file system
// (NFS, SMB/CIFS/SMB2, AFS, Coda, NCP, 9P) counts. Anything that cannot be
// asked (a missing folder) is not a network path. Has no state; asks the
// system afresh at every call; safe on any thread.
bool is_network_path(const std::filesystem::path& folder);

}  // namespace vi::platform
