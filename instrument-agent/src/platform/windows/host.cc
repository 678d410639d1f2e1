#include "platform/host.h"

#include "base/text.h"
#include "platform/windows/win.h"

namespace vi::platform {

std::string machine_name() {
  constexpr auto kFormat = ComputerNamePhysicalDnsHostname;
  DWORD needed = 0;  // in UTF-16 units, the terminating NUL included
  GetComputerNameExW(kFormat, nullptr, &needed);
  // The name may change between asking for its length and reading it; a few
  // rounds cover that, after which the name counts as unknown.
  for (int round = 0; round < 3 && needed > 0; ++round) {
    std::wstring buffer(needed, L'\0');
    DWORD size = needed;
    if (GetComputerNameExW(kFormat, buffer.data(), &size)) {
      const std::size_t end = buffer.find(L'\0');
      if (end != std::wstring::npos) buffer.resize(end);
      return utf16_to_utf8(std::u16string(buffer.begin(), buffer.end()));
    }
    if (GetLastError() != ERROR_MORE_DATA || size <= needed) break;
    needed = size;
  }
  return {};
}

std::string_view os_name() {
#if defined(_M_ARM64) || defined(__aarch64__)
  return "windows-aarch64";
#elif defined(_WIN64)
  return "windows-x86_64";
#else
  return "windows-x86";
#endif
}

}  // namespace vi::platform
