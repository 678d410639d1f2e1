// Detection of Wine, for tests of features that Wine does not emulate.
#pragma once

namespace vi::platform {

// True when this Windows program runs under Wine (ntdll exports
// wine_get_version). Always false on Linux.
bool running_under_wine();

}  // namespace vi::platform
