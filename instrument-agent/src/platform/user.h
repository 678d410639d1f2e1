// The account this program runs as. Used by tests that must see what an
// account without privileges sees (a root account reads every folder).
#pragma once

#include <string_view>

#include "base/error.h"

namespace vi::platform {

// True when the program runs with the system's full privileges over files
// (Linux: effective user id 0). Always false on Windows.
bool running_as_superuser();

// Turns this process into the named account for good, giving up every
// privilege (Linux: its groups, group id and user id). Fails on Windows.
Result<void> become_user(std::string_view name);

}  // namespace vi::platform
