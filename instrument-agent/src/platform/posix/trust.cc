#include "platform/posix/trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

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

// A group of the owner's own: named as the owner, with no member but the owner.
bool is_owners_own_group(uid_t uid, gid_t gid) {
  const std::optional<std::string> owner = account_name(uid);
  if (!owner) return false;
  std::vector<char> buffer;
  auto group = looked_up<struct group>(
      [gid](struct group* r, char* b, std::size_t n, struct group** f) { return ::getgrgid_r(gid, r, b, n, f); },
      buffer);
  if (!group || *owner != group->gr_name) return false;
  for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (*owner != *member) return false;
  }
  return true;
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

std::optional<Outsider> outsider_of(const struct stat& st, const TrustedAccounts& trusted, Judged judged) {
  const bool group_writable = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
  // Looked up only where it decides: most files are not group-writable.
  const bool own_group = group_writable && is_owners_own_group(st.st_uid, st.st_gid);
  auto kind = mode_outsider(st.st_uid, st.st_gid, st.st_mode, judged, trusted, own_group);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Outsider::Kind::Owner:
      return Outsider{*kind, user_name(st.st_uid)};
    case Outsider::Kind::Group:
      return Outsider{*kind, group_name(st.st_gid)};
    default:
      return Outsider{*kind, {}};
  }
}

Result<std::string> read_trusted_file(const std::filesystem::path& path, const TrustedAccounts& trusted) {
  VI_ASSIGN(file, open_regular(path, O_RDONLY));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(last_os_error());
  if (auto outsider = outsider_of(st, trusted, Judged::File)) {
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
  return outsider_of(st, trusted, judged);
}

}  // namespace vi::platform
