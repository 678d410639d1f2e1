#include "platform/paths.h"

#include "platform/windows/win.h"

namespace vi::platform {

PathStyle native_path_style() { return PathStyle::Windows; }

// NTFS compares names through an upper-case table of single UTF-16 units,
// without regard to the user's language; the invariant locale's simple
// upper-casing is that mapping.
NativeString fold_name(NativeStringView name) {
  if (name.empty()) return NativeString();
  NativeString out(name.size(), L'\0');
  int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                          out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (got <= 0) return NativeString(name);
  out.resize(static_cast<std::size_t>(got));
  return out;
}

// Not std::filesystem::absolute: the library's own version misreads \\server
// and \\?\ paths as relative to the current drive.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.empty()) return path;
  DWORD need = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(text.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return path;
  full.resize(got);
  return std::filesystem::path(full);
}

}  // namespace vi::platform
