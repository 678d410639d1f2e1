#include "platform/user.h"

namespace vi::platform {

bool running_as_superuser() { return false; }

std::optional<AccountIds> account_ids(std::string_view) { return std::nullopt; }

Result<void> become_user(std::string_view) { return fail("changing the account is not supported on Windows"); }

}  // namespace vi::platform
