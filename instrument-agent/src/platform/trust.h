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
// that no other account is in, neither listed as a member nor by having it as
// its primary group), as every account when it is world-writable, or through
// an entry of the file's access control list (POSIX ACL) for another account
// or for a group that is neither root's nor the owner's own, whose write the
// list's mask lets through (a list that cannot be read, an NFSv4 one, counts
// as one that lets others write); on Windows through an access rule that lets
// it write, delete or re-permission the file. Another account controls a folder when it owns the folder or may
// rename or delete its entries: on Linux by the same bits (a world-writable
// folder with the sticky bit lets nobody rename what is not theirs), on
// Windows through a rule that lets it delete the folder or its entries or
// change its rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
    Rule,      // an access rule lets another account change it (Linux: an
               // ACL entry for a user, named by `name`)
    Unreadable,  // Linux: its access rules cannot be read (an NFSv4 ACL, or
                 // one that is not the kernel's form): others may write it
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
// written by every account", "can be written by {name}", "has access rules
// that cannot be read".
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
// group. The name is left empty for the caller to fill in. With an access
// ACL the mode's group bits are the list's mask, not the group's own: the
// caller leaves them out and acl_outsider judges the group.
std::optional<Outsider::Kind> mode_outsider(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode, Judged judged,
                                            const TrustedAccounts& trusted, bool group_is_owners_own);

// Linux: whether the group `group` (id `gid`) is the private group of the
// owner `owner` (id `owner_uid`): named as the owner, with no member listed
// but the owner, and no other account (`accounts`: the accounts of the
// system's account database, or only those whose primary group is `gid`)
// having it as its primary group. None of `accounts` known (the database
// could not be read): not the owner's own.
struct AccountEntry {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // its primary group
};
bool group_is_owners_own(std::string_view owner, std::uint32_t owner_uid, std::string_view group, std::uint32_t gid,
                         std::span<const std::string> members,
                         const std::optional<std::vector<AccountEntry>>& accounts);

// Linux: one entry of a file's access control list, as the kernel's
// documented "system.posix_acl_access" form keeps it (acl(5), the kernel's
// include/uapi/linux/posix_acl_xattr.h): a little-endian u32 version 2, then
// per entry a u16 tag, a u16 permission set and a u32 user or group id (of
// named entries only).
struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0xFFFFFFFFu;  // ACL_UNDEFINED_ID where the tag names no one
  bool operator==(const AclEntry&) const = default;
};
inline constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                               kAclMask = 0x10, kAclOther = 0x20;
inline constexpr std::uint16_t kAclRead = 0x04, kAclWrite = 0x02, kAclExecute = 0x01;

// The entries of an access ACL in the kernel's form; none when the bytes are
// not such a list as the kernel keeps (short or ragged, another version, an
// unknown tag or permission, the owner's, group's or others' entry missing
// or twice, named entries without a mask): a list that cannot be read.
std::optional<std::vector<AclEntry>> parse_posix_acl(std::string_view bytes);

// Linux: what an access ACL lets in: the first entry, in the list's order,
// whose write the mask lets through (the mask applies to the owning group's
// entry and the named ones) for a named user that is not trusted (Kind::Rule
// and its id) or for a group, named or the file's own (`gid`), that is
// neither root's nor the owner's own (Kind::Group and its id);
// `group_is_owners_own` is asked only about such a group. The entries of the
// owner and of others are the mode's own bits (mode_outsider judges them).
// Sticky or not, a named entry's write counts: the list grants it to someone
// in particular, not to every account.
struct AclOutsider {
  Outsider::Kind kind = Outsider::Kind::Rule;
  std::uint32_t id = 0;
  bool operator==(const AclOutsider&) const = default;
};
std::optional<AclOutsider> acl_outsider(std::span<const AclEntry> entries, std::uint32_t gid,
                                        const TrustedAccounts& trusted,
                                        const std::function<bool(std::uint32_t gid)>& group_is_owners_own);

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
                                                   | 0x00000100u  // FILE_WRITE_ATTRIBUTES (sets a reparse point)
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
