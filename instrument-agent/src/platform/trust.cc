/*
 * Judges, from facts gathered elsewhere, whether an untrusted account can change a file or folder;
 * nothing here queries the system. On Linux, mode_outsider weighs owner, group and mode bits,
 * parse_posix_acl decodes the kernel's ACL bytes, and acl_outsider judges the decoded entries,
 * asking about private groups through a callback that group_is_owners_own can back. On Windows,
 * rules_outsider walks owner and access rules, counting only the rights that counted_rights picks
 * for the Judged kind. outsider_words turns a found outsider into message text.
 */
#include "platform/trust.h"

#include <algorithm>

namespace vi::platform {

namespace {

constexpr std::string_view kCreatorOwner = "S-1-3-0";
constexpr std::string_view kOwnerRights = "S-1-3-4";

// Linux mode bits, spelled out so that the rule is the same text everywhere.
constexpr std::uint32_t kGroupWrite = 0020;
constexpr std::uint32_t kOthersWrite = 0002;
// The sticky bit matters only for WayFolder: there it excuses others' write, because entries
// cannot be renamed by non-owners.
constexpr std::uint32_t kSticky = 01000;

}  // namespace

// Exact string comparison against `ids` alone, so root counts only when its id is listed there.
bool TrustedAccounts::contains(std::string_view id) const {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Rule, and any value outside the named cases, falls through to the generic wording after the
// switch.
std::string outsider_words(const Outsider& outsider) {
  switch (outsider.kind) {
    case Outsider::Kind::Owner:
      return "belongs to another account (" + outsider.name + ")";
    case Outsider::Kind::Group:
      return "can be written by the group " + outsider.name;
    case Outsider::Kind::Everyone:
      return "can be written by every account";
    case Outsider::Kind::Unreadable:
      return "has access rules that cannot be read";
    case Outsider::Kind::Rule:
      break;
  }
  return "can be written by " + outsider.name;
}

// Checked in order: owner, then group write, then others' write. Example: uid trusted, gid 0, mode
// 01777; judged as WayFolder it gives none (gid 0 skips the group, sticky excuses others), but
// judged as File it gives Everyone.
std::optional<Outsider::Kind> mode_outsider(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode, Judged judged,
                                            const TrustedAccounts& trusted, bool group_is_owners_own) {
  if (!trusted.contains(std::to_string(uid))) return Outsider::Kind::Owner;
  if ((mode & kGroupWrite) != 0 && gid != 0 && !group_is_owners_own) return Outsider::Kind::Group;
  // In a sticky folder only an entry's owner (and the folder's) may rename
  // or delete it; but anyone may still add entries.
  if ((mode & kOthersWrite) != 0 && !(judged == Judged::WayFolder && (mode & kSticky) != 0)) {
    return Outsider::Kind::Everyone;
  }
  return std::nullopt;
}

// Names must match; an unknown account database, any other listed member, or any other account
// using `gid` as its primary group all give false. An empty member list passes.
bool group_is_owners_own(std::string_view owner, std::uint32_t owner_uid, std::string_view group, std::uint32_t gid,
                         std::span<const std::string> members,
                         const std::optional<std::vector<AccountEntry>>& accounts) {
  if (owner != group || !accounts) return false;
  for (const std::string& member : members) {
    if (member != owner) return false;
  }
  for (const AccountEntry& account : *accounts) {
    if (account.gid == gid && account.uid != owner_uid) return false;
  }
  return true;
}

std::optional<std::vector<AclEntry>> parse_posix_acl(std::string_view bytes) {
  // Little-endian: the byte at `at` is the low one; u32 joins two u16 halves the same way.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  constexpr std::size_t kHeader = 4, kEntry = 8;
  // The size check keeps every read below in bounds: 4 header bytes plus whole 8-byte entries, so
  // three entries need 28 bytes.
  if (bytes.size() < kHeader || (bytes.size() - kHeader) % kEntry != 0 || u32(0) != 2) return std::nullopt;
  std::vector<AclEntry> entries;
  int user_obj = 0, group_obj = 0, other = 0, mask = 0, named = 0;
  for (std::size_t at = kHeader; at < bytes.size(); at += kEntry) {
    AclEntry entry{u16(at), u16(at + 2), u32(at + 4)};
    // Any permission bit beyond read, write and execute makes the list unreadable.
    if ((entry.perm & ~(kAclRead | kAclWrite | kAclExecute)) != 0) return std::nullopt;
    switch (entry.tag) {
      case kAclUserObj: ++user_obj; break;
      case kAclGroupObj: ++group_obj; break;
      case kAclOther: ++other; break;
      case kAclMask: ++mask; break;
      case kAclUser:
      case kAclGroup: ++named; break;
      default: return std::nullopt;
    }
    entries.push_back(entry);
  }
  // The kernel keeps no list for none (a list of no entries is "no list").
  if (entries.empty()) return entries;
  if (user_obj != 1 || group_obj != 1 || other != 1 || mask > 1 || (named > 0 && mask == 0)) return std::nullopt;
  return entries;
}

std::optional<AclOutsider> acl_outsider(std::span<const AclEntry> entries, std::uint32_t gid,
                                        const TrustedAccounts& trusted,
                                        const std::function<bool(std::uint32_t gid)>& group_is_owners_own) {
  // Without a mask (a list of the owner's, group's and others' entries
  // alone) the group's entry is what it says.
  std::uint16_t mask = kAclRead | kAclWrite | kAclExecute;
  for (const AclEntry& entry : entries) {
    if (entry.tag == kAclMask) mask = entry.perm;
  }
  // A mask without write means no masked entry can write. Only named users and groups and the
  // owning group are judged below; owner and others entries are never examined.
  if ((mask & kAclWrite) == 0) return std::nullopt;
  for (const AclEntry& entry : entries) {
    if ((entry.perm & kAclWrite) == 0) continue;
    if (entry.tag == kAclUser && !trusted.contains(std::to_string(entry.id))) {
      return AclOutsider{Outsider::Kind::Rule, entry.id};
    }
    if (entry.tag == kAclGroup || entry.tag == kAclGroupObj) {
      // The owning group's entry stands for the file's own `gid`. Group 0 is root's and is never
      // passed to the callback.
      const std::uint32_t group = entry.tag == kAclGroup ? entry.id : gid;
      if (group != 0 && !group_is_owners_own(group)) return AclOutsider{Outsider::Kind::Group, group};
    }
  }
  return std::nullopt;
}

// Link, and any value outside the named cases, counts kLinkChangeRights.
std::uint32_t counted_rights(Judged judged) {
  switch (judged) {
    case Judged::File:
      return kFileChangeRights;
    case Judged::WayFolder:
      return kFolderControlRights;
    case Judged::OwnFolder:
      return kOwnFolderRights;
    case Judged::Link:
      break;
  }
  return kLinkChangeRights;
}

std::optional<Outsider> rules_outsider(const AccessRules& rules, Judged judged, const TrustedAccounts& trusted) {
  if (!trusted.contains(rules.owner)) return Outsider{Outsider::Kind::Owner, rules.owner};
  // A missing rule list gives Everyone with an empty name.
  if (!rules.rules) return Outsider{Outsider::Kind::Everyone, {}};
  const std::uint32_t counted = counted_rights(judged);
  for (const AccessRule& rule : *rules.rules) {
    // Deny and audit rules, inherit-only rules and rules without any counted right are passed
    // over.
    if (!rule.allow || rule.inherit_only || (rule.mask & counted) == 0) continue;
    if (rule.sid == kCreatorOwner) continue;
    // The owner was already found trusted above, so an OWNER RIGHTS rule never yields an outsider.
    const std::string& who = rule.sid == kOwnerRights ? rules.owner : rule.sid;
    if (!trusted.contains(who)) return Outsider{Outsider::Kind::Rule, who};
  }
  return std::nullopt;
}

}  // namespace vi::platform
