#include "platform/trust.h"

#include <algorithm>

namespace vi::platform {

namespace {

constexpr std::string_view kCreatorOwner = "S-1-3-0";
constexpr std::string_view kOwnerRights = "S-1-3-4";

// Linux mode bits, spelled out so that the rule is the same text everywhere.
constexpr std::uint32_t kGroupWrite = 0020;
constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kSticky = 01000;

}  // namespace

bool TrustedAccounts::contains(std::string_view id) const {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string outsider_words(const Outsider& outsider) {
  switch (outsider.kind) {
    case Outsider::Kind::Owner:
      return "belongs to another account (" + outsider.name + ")";
    case Outsider::Kind::Group:
      return "can be written by the group " + outsider.name;
    case Outsider::Kind::Everyone:
      return "can be written by every account";
    case Outsider::Kind::Rule:
      break;
  }
  return "can be written by " + outsider.name;
}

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
  if (!rules.rules) return Outsider{Outsider::Kind::Everyone, {}};
  const std::uint32_t counted = counted_rights(judged);
  for (const AccessRule& rule : *rules.rules) {
    if (!rule.allow || rule.inherit_only || (rule.mask & counted) == 0) continue;
    if (rule.sid == kCreatorOwner) continue;
    const std::string& who = rule.sid == kOwnerRights ? rules.owner : rule.sid;
    if (!trusted.contains(who)) return Outsider{Outsider::Kind::Rule, who};
  }
  return std::nullopt;
}

}  // namespace vi::platform
