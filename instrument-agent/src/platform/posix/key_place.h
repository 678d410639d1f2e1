// Where an account's token key lives on Linux (platform/protect.h): the rule,
// apart from the password database, so that tests show it with files of
// their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace vi::platform {

// A key file, and whether the folders down to it may be made by the account
// itself (in its home, or a test's key file); its folder in the system key
// folder is root's to make (`service install`).
struct KeyPlace {
  std::filesystem::path file;
  bool make_folders = true;

  friend bool operator==(const KeyPlace&, const KeyPlace&) = default;
};

// True when `home` is a folder of the account `uid`'s own that it can write:
// only there may a new key be made, since a key in a home that another account
// owns could be read or replaced by it, and a missing home (/nonexistent)
// cannot hold one at all. Whether the file system is read-only shows only
// when `uid` is this process's own or this process runs as root.
bool home_can_hold_key(const std::filesystem::path& home, uid_t uid);

// The key file of an account, given where its key would be in its home and in
// the system key folder (none where it has no such place): an existing key
// wins, the home's first, then the system folder's; a new key goes to the
// home when `home_can_hold`, else to the system key folder, else (an account
// without an entry in the password database) to the home. None when the
// account has no place at all.
std::optional<KeyPlace> choose_key_place(const std::optional<std::filesystem::path>& home_key, bool home_can_hold,
                                         const std::optional<std::filesystem::path>& system_key);

}  // namespace vi::platform
