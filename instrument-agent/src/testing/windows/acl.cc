/*
 * On Windows the access control list helpers do no real work. Setting or querying an ACL fails
 * with one fixed reason. Removing one succeeds without doing anything. The availability check
 * always returns that same reason.
 */
#include "testing/acl.h"

namespace vi::testing {

namespace {

constexpr const char* kUnavailable = "Windows keeps no POSIX access control lists";

}  // namespace

Result<void> set_acl(const std::filesystem::path&, const std::vector<platform::AclEntry>&, AclKind) {
  return fail(kUnavailable);
}

Result<void> remove_acl(const std::filesystem::path&, AclKind) { return {}; }

Result<bool> has_acl(const std::filesystem::path&, AclKind) { return fail(kUnavailable); }

std::optional<std::string> acls_unavailable(const std::filesystem::path&) { return kUnavailable; }

}  // namespace vi::testing
