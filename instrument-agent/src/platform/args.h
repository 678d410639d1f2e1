// The program's command-line arguments as the operating system gives them.
#pragma once

#include <vector>

#include "platform/env.h"

namespace vi::platform {

// The arguments after the program name, unchanged: on Linux the bytes of
// argv; on Windows the UTF-16 command line split by the system's rules
// (argv is ignored there: it holds the text in the ANSI code page, which
// loses characters outside it).
std::vector<NativeString> native_args(int argc, char** argv);

}  // namespace vi::platform
