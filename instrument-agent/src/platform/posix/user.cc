#include "platform/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "platform/os_error.h"

namespace vi::platform {

bool running_as_superuser() { return ::geteuid() == 0; }

std::optional<AccountIds> account_ids(std::string_view name) {
  const std::string user_name(name);
  const struct passwd* user = ::getpwnam(user_name.c_str());
  if (user == nullptr) return std::nullopt;
  return AccountIds{user->pw_uid, user->pw_gid};
}

Result<void> become_user(std::string_view name) {
  const std::string user_name(name);
  const struct passwd* user = ::getpwnam(user_name.c_str());
  if (user == nullptr) return fail("no account named " + user_name);
  if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace vi::platform
