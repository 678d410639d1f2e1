/*
 * Sets, removes and queries a Linux POSIX access-control list through the extended attribute in
 * which the kernel keeps it. posix_acl_bytes turns the entries into that attribute's bytes. Each
 * call opens its own descriptor on the entry, which platform::Fd closes when the call returns.
 */
#include "testing/acl.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/fd.h"

namespace vi::testing {

namespace {

// The access list governs the entry itself; the default list is what a folder gives the entries
// later made in it.
const char* attribute(AclKind kind) {
  return kind == AclKind::Access ? "system.posix_acl_access" : "system.posix_acl_default";
}

Result<platform::Fd> open_entry(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the path fail the open instead of changing its target;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  return platform::open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

Result<void> set_acl(const std::filesystem::path& path, const std::vector<platform::AclEntry>& entries,
                     AclKind kind) {
  VI_ASSIGN(fd, open_entry(path));
  const std::string bytes = posix_acl_bytes(entries);
  if (::fsetxattr(fd.get(), attribute(kind), bytes.data(), bytes.size(), 0) != 0) {
    return fail(platform::last_os_error().context("set the access control list of " + path.string()));
  }
  return {};
}

Result<void> remove_acl(const std::filesystem::path& path, AclKind kind) {
  VI_ASSIGN(fd, open_entry(path));
  // A list that is absent (ENODATA) or that the file system cannot keep (ENOTSUP) already counts
  // as removed.
  if (::fremovexattr(fd.get(), attribute(kind)) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return fail(platform::last_os_error().context("remove the access control list of " + path.string()));
  }
  return {};
}

Result<bool> has_acl(const std::filesystem::path& path, AclKind kind) {
  VI_ASSIGN(fd, open_entry(path));
  // A null buffer of size 0 asks only for the length, so any non-negative result means the list is
  // there.
  if (::fgetxattr(fd.get(), attribute(kind), nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return fail(platform::last_os_error().context("read the access control list of " + path.string()));
}

std::optional<std::string> acls_unavailable(const std::filesystem::path& folder) {
  auto fd = open_entry(folder);
  if (!fd) return "cannot open " + folder.string() + ": " + fd.error().chain();
  // Only ENOTSUP marks the file system as unable; a folder without a list, or any other error,
  // still counts as available.
  if (::fgetxattr(fd->get(), attribute(AclKind::Access), nullptr, 0) < 0 && errno == ENOTSUP) {
    return "the file system of " + folder.string() + " keeps no access control lists";
  }
  return std::nullopt;
}

}  // namespace vi::testing
