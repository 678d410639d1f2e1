/*
 * Builds POSIX ACL data for tests. acl_list orders entries as the kernel keeps them, taking the
 * owner, group and other permissions from a mode's bits. posix_acl_bytes serialises such a list
 * into the extended-attribute layout: a 4-byte version, then 8 bytes per entry.
 */
#include "testing/acl.h"

namespace vi::testing {

std::string posix_acl_bytes(const std::vector<platform::AclEntry>& entries, std::uint32_t version) {
  std::string out;
  auto put = [&out](std::uint32_t value, int bytes) {
    // Least significant byte first. Example: put(2, 4) writes 02 00 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(version, 4);
  for (const platform::AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

std::vector<platform::AclEntry> acl_list(std::uint32_t mode, const std::vector<platform::AclEntry>& named,
                                         std::uint16_t mask) {
  using platform::AclEntry;
  // Reads three permission bits at the given shift. Example: mode 0754 gives 7 at shift 6, 5 at
  // shift 3 and 4 at shift 0.
  auto bits = [mode](int shift) { return static_cast<std::uint16_t>((mode >> shift) & 07); };
  std::vector<AclEntry> out = {{platform::kAclUserObj, bits(6)}};
  for (const AclEntry& e : named) {
    if (e.tag == platform::kAclUser) out.push_back(e);
  }
  out.push_back({platform::kAclGroupObj, bits(3)});
  for (const AclEntry& e : named) {
    if (e.tag == platform::kAclGroup) out.push_back(e);
  }
  // The mask entry is added even when named is empty.
  out.push_back({platform::kAclMask, mask});
  out.push_back({platform::kAclOther, bits(0)});
  return out;
}

}  // namespace vi::testing
