#include "platform/posix/trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/user.h"

namespace vi::platform {

namespace {

// A buffer for the reentrant account lookups, grown while the system asks
// for more (a group with many members needs a large one).
template <class Record, class Lookup>
std::optional<Record> looked_up(Lookup&& lookup, std::vector<char>& buffer) {
  buffer.resize(1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int code = lookup(&record, buffer.data(), buffer.size(), &found);
    if (code == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (code != 0 || found == nullptr) return std::nullopt;
    return record;
  }
}

std::optional<std::string> account_name(uid_t uid) {
  std::vector<char> buffer;
  auto user = looked_up<struct passwd>(
      [uid](struct passwd* r, char* b, std::size_t n, struct passwd** f) { return ::getpwuid_r(uid, r, b, n, f); },
      buffer);
  if (!user) return std::nullopt;
  return std::string(user->pw_name);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer;
  auto group = looked_up<struct group>(
      [gid](struct group* r, char* b, std::size_t n, struct group** f) { return ::getgrgid_r(gid, r, b, n, f); },
      buffer);
  return group ? std::string(group->gr_name) : std::to_string(gid);
}

// The accounts of the system's account database whose primary group is
// `gid`; none when the database cannot be read to its end. The database's
// enumeration (setpwent, getpwent_r, endpwent) is one position for the
// whole process, so one enumeration runs at a time.
std::mutex g_account_enumeration;

// Calls `each` with every entry of an account or group database that
// `next` (getpwent_r, getgrent_r) reads, from `open` to `close`; false when
// the database could not be read to its end.
template <class Record, class Next, class Each>
bool each_entry(void (*open)(), void (*close)(), Next next, Each each) {
  std::lock_guard lock(g_account_enumeration);
  open();
  std::vector<char> buffer(4096);
  bool complete = false;
  for (;;) {
    Record record{};
    Record* entry = nullptr;
    const int code = next(&record, buffer.data(), buffer.size(), &entry);
    // glibc reads the same entry again after ERANGE.
    if (code == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (code == ENOENT || (code == 0 && entry == nullptr)) {
      complete = true;
      break;
    }
    if (code != 0) break;
    each(*entry);
  }
  close();
  return complete;
}

std::optional<std::vector<AccountEntry>> accounts_of_primary_group(gid_t gid) {
  std::vector<AccountEntry> found;
  const bool complete = each_entry<struct passwd>(::setpwent, ::endpwent, ::getpwent_r, [&](const struct passwd& e) {
    if (e.pw_gid == gid) found.push_back({e.pw_name, e.pw_uid, e.pw_gid});
  });
  if (!complete) return std::nullopt;
  return found;
}

// The members listed for `gid` under every name that the group database
// gives it: a second entry with the same number (groupadd -o) makes its
// members members of this group too, though a lookup by number shows only
// the first. None when the database cannot be read to its end.
std::optional<std::vector<std::string>> members_of_every_entry(gid_t gid) {
  std::vector<std::string> members;
  const bool complete = each_entry<struct group>(::setgrent, ::endgrent, ::getgrent_r, [&](const struct group& e) {
    if (e.gr_gid != gid) return;
    for (char** member = e.gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
  });
  if (!complete) return std::nullopt;
  return members;
}

// A group of the owner's own (platform/trust.h group_is_owners_own): named as
// the owner, with no other member, and no other account's primary group.
bool is_owners_own_group(uid_t uid, gid_t gid) {
  const std::optional<std::string> owner = account_name(uid);
  if (!owner) return false;
  std::vector<char> buffer;
  auto group = looked_up<struct group>(
      [gid](struct group* r, char* b, std::size_t n, struct group** f) { return ::getgrgid_r(gid, r, b, n, f); },
      buffer);
  if (!group || *owner != group->gr_name) return false;
  std::vector<std::string> members;
  for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
  // Only a group of the owner's name and members reads the whole database.
  if (!group_is_owners_own(*owner, uid, group->gr_name, gid, members, std::vector<AccountEntry>{})) return false;
  const std::optional<std::vector<std::string>> every = members_of_every_entry(gid);
  if (!every) return false;
  return group_is_owners_own(*owner, uid, group->gr_name, gid, *every, accounts_of_primary_group(gid));
}

// The extended attribute `name` of the open file `fd` into `buffer`, as
// fgetxattr(2) does. An O_PATH descriptor (the steps of platform/posix/way.h)
// has no extended attribute calls of its own (fgetxattr fails with EBADF;
// getxattrat came only with Linux 6.13): for it the attribute is read through
// its link in /proc/self/fd, which proc(5) documents as leading to the very
// file that the descriptor holds, not to a path that could since name another.
ssize_t fd_xattr(int fd, const char* name, void* buffer, std::size_t size) {
  ssize_t n = ::fgetxattr(fd, name, buffer, size);
  if (n >= 0 || errno != EBADF) return n;
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  return ::getxattr(held.c_str(), name, buffer, size);
}

// The access ACL of the open file `fd`: its entries (none when it has no
// list beyond its mode), or none at all when it has rules that cannot be
// read. One read of the attribute for most; a file system without POSIX
// ACLs is asked once more whether it keeps NFSv4 ones.
std::optional<std::vector<AclEntry>> access_acl(int fd) {
  std::string bytes(256, '\0');  // 31 entries: more than most lists hold
  for (;;) {
    ssize_t n = fd_xattr(fd, "system.posix_acl_access", bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      return parse_posix_acl(bytes);
    }
    if (errno == ENODATA) return std::vector<AclEntry>{};
    if (errno == ENOTSUP) {
      // The rules of an NFSv4 mount are the server's, in a form of their own.
      if (fd_xattr(fd, "system.nfs4_acl", nullptr, 0) >= 0) return std::nullopt;
      return std::vector<AclEntry>{};
    }
    if (errno != ERANGE) return std::nullopt;
    // Grown since it was asked: ask its size, then read again.
    n = fd_xattr(fd, "system.posix_acl_access", nullptr, 0);
    if (n < 0) continue;  // gone meanwhile: read again for what it is now
    if (static_cast<std::size_t>(n) > (1u << 20)) return std::nullopt;
    bytes.assign(static_cast<std::size_t>(n) + 64, '\0');
  }
}

}  // namespace

std::string user_name(uid_t uid) { return account_name(uid).value_or(std::to_string(uid)); }

TrustedAccounts trusted_accounts(std::string_view also) {
  TrustedAccounts trusted{{"0"}};
  const std::string self = std::to_string(::geteuid());
  if (!trusted.contains(self)) trusted.ids.push_back(self);
  if (!also.empty()) {
    if (auto ids = account_ids(also); ids && !trusted.contains(std::to_string(ids->uid))) {
      trusted.ids.push_back(std::to_string(ids->uid));
    }
  }
  return trusted;
}

std::optional<Outsider> outsider_of(int fd, const struct stat& st, const TrustedAccounts& trusted, Judged judged) {
  if (!trusted.contains(std::to_string(st.st_uid))) return Outsider{Outsider::Kind::Owner, user_name(st.st_uid)};
  const std::optional<std::vector<AclEntry>> acl = access_acl(fd);
  if (!acl) return Outsider{Outsider::Kind::Unreadable, {}};
  // With a list the group bits are its mask; the list judges the group.
  mode_t mode = st.st_mode;
  if (!acl->empty()) mode &= ~static_cast<mode_t>(S_IWGRP);
  const bool group_writable = (mode & S_IWGRP) != 0 && st.st_gid != 0;
  // Looked up only where it decides: most files are not group-writable.
  const bool own_group = group_writable && is_owners_own_group(st.st_uid, st.st_gid);
  if (auto kind = mode_outsider(st.st_uid, st.st_gid, mode, judged, trusted, own_group)) {
    if (*kind == Outsider::Kind::Group) return Outsider{*kind, group_name(st.st_gid)};
    return Outsider{*kind, {}};
  }
  auto owners_own = [&](std::uint32_t gid) { return is_owners_own_group(st.st_uid, gid); };
  auto in = acl_outsider(*acl, st.st_gid, trusted, owners_own);
  if (!in) return std::nullopt;
  if (in->kind == Outsider::Kind::Group) return Outsider{in->kind, group_name(in->id)};
  return Outsider{in->kind, user_name(in->id)};
}

Result<std::string> read_trusted_file(const std::filesystem::path& path, const TrustedAccounts& trusted) {
  VI_ASSIGN(file, open_regular(path, O_RDONLY));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(last_os_error());
  if (auto outsider = outsider_of(file.get(), st, trusted, Judged::File)) {
    std::string message = path_to_text(path) + " " + outsider_words(*outsider);
    return fail(Error::with_payload(std::move(message), UntrustedPath(std::move(*outsider))));
  }
  return read_all(file.get(), st);
}

Result<std::optional<Outsider>> folder_outsider(const std::filesystem::path& path, const TrustedAccounts& trusted,
                                                Judged judged) {
  VI_ASSIGN(folder, open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return fail(last_os_error());
  return outsider_of(folder.get(), st, trusted, judged);
}

}  // namespace vi::platform
