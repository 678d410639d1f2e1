// Who, besides the accounts that the agent trusts, can change a file or a
// folder. The agent and `service install` act with more rights than the
// people who can write the folders around them: settings, a pending code or a
// token that another account can write would let that account steer the
// agent, and a folder on the way to the data folder whose entries another
// account can rename would let it put a folder of its own in the data
// folder's place.
//
// Trusted: root (Windows: SYSTEM, the Administrators and TrustedInstaller),
// the account of this process and, where given, one more (the service's
// account at an install). Every other account is another account.
//
// Another account can change a file when it owns the file or may write it:
// on Linux through the file's group when that is group-writable (unless the
// group is root's or the owner's own private group: one of the owner's name
// with no other members), or as every account when it is world-writable; on
// Windows through an access rule that lets it write, delete or re-permission
// the file. Another account controls a folder when it owns the folder or may
// rename or delete its entries: on Linux by the same bits (a world-writable
// folder with the sticky bit lets nobody rename what is not theirs), on
// Windows through a rule that lets it delete the folder or its entries or
// change its rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vi::platform {

// The accounts trusted besides root. `ids` are user ids in decimal on Linux
// and security identifiers ("S-1-5-18") on Windows.
struct TrustedAccounts {
  std::vector<std::string> ids;

  bool contains(std::string_view id) const;
};

// Root (SYSTEM, the Administrators, TrustedInstaller), this process's account
// and `also` when it names an account that exists (on Windows a virtual
// service account "NT SERVICE\name" also when its service does not).
TrustedAccounts trusted_accounts(std::string_view also = {});

// An account that can change a file or folder although it is not trusted.
struct Outsider {
  enum class Kind : std::uint8_t {
    Owner,     // another account owns it
    Group,     // Linux: its group may write it
    Everyone,  // every account may write it (Windows: it has no access rules at all)
    Rule,      // Windows: an access rule lets another account change it
  };
  Kind kind = Kind::Owner;
  // The owner, group or account by name where the system knows one, else
  // its number (Linux) or security identifier (Windows).
  std::string name;

  bool operator==(const Outsider&) const = default;
};

// What is judged, and so which changes by another account count.
enum class Judged : std::uint8_t {
  File,       // its content, its removal or replacement, its rules or owner
  WayFolder,  // a folder on the way to another: renaming or removing its
              // entries or itself, its rules or owner (new entries may be
              // made by others: a sticky /tmp, C:\ProgramData)
  OwnFolder,  // a folder of the program's own (the data folder, its logs):
              // any entry made, removed or renamed in it, its rules or owner
  Link,       // Windows: a link (symbolic link, junction, mount point) whose
              // target is rewritten with write access to it: its data or
              // attributes, its removal, its rules or owner
};

// What lets the outsider in, to follow the path in a message: "belongs to
// another account ({name})", "can be written by the group {name}", "can be
// written by every account", "can be written by {name}".
std::string outsider_words(const Outsider& outsider);

// The error payload of a file or folder that another account can change.
struct UntrustedPath : ErrorPayload {
  Outsider outsider;
  explicit UntrustedPath(Outsider o) : outsider(std::move(o)) {}
};

// Reads the regular file `path` whole, as platform/fs.h read_file does, once
// the open file itself (links followed: what is checked is what is read) has
// shown that no other account can change it. Errors: those of read_file
// (is_not_found for a missing file); one that another account can change is
// "{path} {outsider_words}" with the payload UntrustedPath.
Result<std::string> read_trusted_file(const std::filesystem::path& path, const TrustedAccounts& trusted);

// The account that controls the folder `path` (links followed) although it
// is not trusted, as `judged` (WayFolder or OwnFolder) counts control; none
// when only trusted accounts do. Errors: the system's, without context
// (is_not_found for a missing folder).
Result<std::optional<Outsider>> folder_outsider(const std::filesystem::path& path, const TrustedAccounts& trusted,
                                                Judged judged);

// --- The rules themselves, apart from the system's lookups, so that both
// systems' rules are tested anywhere.

// Linux: what lets another account in, from a file's owner, group and mode;
// `group_is_owners_own` says whether the group is the owner's own private
// group. The name is left empty for the caller to fill in.
std::optional<Outsider::Kind> mode_outsider(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode, Judged judged,
                                            const TrustedAccounts& trusted, bool group_is_owners_own);

// Windows: a file's or folder's owner and access rules as the system keeps
// them, security identifiers as text.
struct AccessRule {
  bool allow = true;          // an access-allowed rule of any kind; false for deny and audit rules
  bool inherit_only = false;  // only handed down, not applied to the object itself
  std::uint32_t mask = 0;
  std::string sid;
};
struct AccessRules {
  std::string owner;  // empty when the object has none
  // None: the object has no rule list at all, which lets everyone do
  // everything (an empty list lets nobody do anything).
  std::optional<std::vector<AccessRule>> rules;
};

// The rights that let an account make each Judged change; the generic
// rights that include them count too (GENERIC_WRITE holds write data,
// append data, write attributes and write extended attributes; on a folder
// write data is add file and append data is add subfolder).
inline constexpr std::uint32_t kFileChangeRights = 0x00000002u    // FILE_WRITE_DATA
                                                   | 0x00000004u  // FILE_APPEND_DATA
                                                   | 0x00010000u  // DELETE
                                                   | 0x00040000u  // WRITE_DAC
                                                   | 0x00080000u  // WRITE_OWNER
                                                   | 0x40000000u  // GENERIC_WRITE
                                                   | 0x10000000u;  // GENERIC_ALL
inline constexpr std::uint32_t kFolderControlRights = 0x00000040u    // FILE_DELETE_CHILD
                                                      | 0x00010000u  // DELETE
                                                      | 0x00040000u  // WRITE_DAC
                                                      | 0x00080000u  // WRITE_OWNER
                                                      | 0x10000000u;  // GENERIC_ALL
inline constexpr std::uint32_t kOwnFolderRights = kFolderControlRights  //
                                                  | 0x00000002u         // FILE_ADD_FILE
                                                  | 0x00000004u         // FILE_ADD_SUBDIRECTORY
                                                  | 0x00000100u         // FILE_WRITE_ATTRIBUTES
                                                  | 0x40000000u;        // GENERIC_WRITE
inline constexpr std::uint32_t kLinkChangeRights = 0x00000002u    // FILE_WRITE_DATA
                                                   | 0x00000010u  // FILE_WRITE_EA
                                                   | 0x00000100u  // FILE_WRITE_ATTRIBUTES
                                                   | 0x00010000u  // DELETE
                                                   | 0x00040000u  // WRITE_DAC
                                                   | 0x00080000u  // WRITE_OWNER
                                                   | 0x40000000u  // GENERIC_WRITE
                                                   | 0x10000000u;  // GENERIC_ALL

// The rights of `judged` above.
std::uint32_t counted_rights(Judged judged);

// Windows: the first account that `rules` let change the object although it
// is not trusted, by its security identifier: the owner, then the rules in
// their order. A rule for the owner's rights ("OWNER RIGHTS") counts as the
// owner's; one for "CREATOR OWNER" is only a template for new entries and
// applies to no one.
std::optional<Outsider> rules_outsider(const AccessRules& rules, Judged judged, const TrustedAccounts& trusted);

}  // namespace vi::platform
