/*
 * Returns the program's arguments re-split from the wide command line, ignoring argc and argv and
 * dropping the program's own name.
 */
#include "platform/args.h"

#include "platform/windows/win.h"

#include <shellapi.h>  // after <windows.h>, which it needs

namespace vi::platform {

std::vector<NativeString> native_args(int, char**) {
  std::vector<NativeString> out;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return out;
  for (int i = 1; i < count; ++i) out.emplace_back(wide[i]);
  LocalFree(wide);
  return out;
}

}  // namespace vi::platform
