// This computer as the server sees it: its host name and the system and
// processor the program was built for.
#pragma once

#include <string>
#include <string_view>

namespace vi::platform {

// The computer's physical DNS host name (GetComputerNameExW with
// ComputerNamePhysicalDnsHostname on Windows, gethostname on Linux), asked
// anew at every call. What is not valid Unicode becomes U+FFFD; the empty
// text when the system cannot tell the name. Safe from any thread.
std::string machine_name();

// The build's system and processor as "{system}-{architecture}":
// "windows-x86_64" for the 64-bit Windows build, "linux-x86_64" on Linux.
std::string_view os_name();

}  // namespace vi::platform
