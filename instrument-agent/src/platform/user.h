// The account this program runs as. Used by tests that must see what an
// account without privileges sees (a root account reads every folder).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

// True when the program runs with the system's full privileges over files
// (Linux: effective user id 0). Always false on Windows.
bool running_as_superuser();

// Turns this process into the named account for good, giving up every
// privilege (Linux: its groups, group id and user id). Fails on Windows.
Result<void> become_user(std::string_view name);

// The user and group ids of the named account (Linux), for starting a program
// as that account; none when there is no such account, and on Windows.
struct AccountIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
std::optional<AccountIds> account_ids(std::string_view name);

}  // namespace vi::platform
