// POSIX access control lists for the tests of who may write what: the
// kernel's "system.posix_acl_access" form of a list, and lists set on real
// files and folders (Linux, with fsetxattr: no setfacl needed). Windows keeps
// no such lists: there setting or reading one fails, and acls_unavailable
// says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/trust.h"

namespace vi::testing {

// The kernel's bytes of `entries` (platform/trust.h AclEntry), little-endian,
// under the header of `version`.
std::string posix_acl_bytes(const std::vector<platform::AclEntry>& entries, std::uint32_t version = 2);

// The list that `setfacl -m` leaves on a file of mode `mode`: the owner's,
// the group's and others' entries from the mode, the named entries of
// `named` (users, then groups, as the kernel orders them) and the mask
// `mask` (ACL_READ, ACL_WRITE, ACL_EXECUTE bits).
std::vector<platform::AclEntry> acl_list(std::uint32_t mode, const std::vector<platform::AclEntry>& named,
                                         std::uint16_t mask);

// Which of a folder's lists.
enum class AclKind {
  Access,   // "system.posix_acl_access": who may do what to it
  Default,  // "system.posix_acl_default": what new entries in a folder get
};

// Sets the list `kind` of `path` (opened without following a link) to
// `entries`; the kernel sets the mode's group bits to its mask. Errors: the
// system's (ENOTSUP: the file system keeps no lists).
Result<void> set_acl(const std::filesystem::path& path, const std::vector<platform::AclEntry>& entries,
                     AclKind kind = AclKind::Access);

// Removes the list `kind` of `path` (a link not followed); none there, or a
// file system that keeps none, is no error.
Result<void> remove_acl(const std::filesystem::path& path, AclKind kind = AclKind::Access);

// Whether `path` (a link not followed) has the list `kind`.
Result<bool> has_acl(const std::filesystem::path& path, AclKind kind = AclKind::Access);

// Why lists cannot be set in `folder`, for a skip message; none when they can.
std::optional<std::string> acls_unavailable(const std::filesystem::path& folder);

}  // namespace vi::testing
