#include "platform/paths.h"

#include <vector>

#include "platform/windows/long_path.h"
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

std::filesystem::path system_form(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  std::wstring plain;
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    plain = L"\\\\" + text.substr(8);
  } else if (text.starts_with(L"\\\\?\\") && text.size() >= 7 && text[5] == L':' && text[6] == L'\\') {
    plain = text.substr(4);
  } else if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) {
    return path;  // a volume or a device: no ordinary form
  } else {
    return absolute_path(path);
  }
  // Never through the full path name itself: it would read the verbatim
  // form's names by the ordinary rules.
  std::filesystem::path ordinary = absolute_path(std::filesystem::path(plain));
  return ordinary.native() == plain ? ordinary : path;
}

// The final path, in its ordinary form (C:\..., \\server\share\...).
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(native_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring text(MAX_PATH, L'\0');
  DWORD got = GetFinalPathNameByHandleW(h, text.data(), static_cast<DWORD>(text.size()), VOLUME_NAME_DOS);
  if (got >= text.size()) {
    text.resize(got + 1);
    got = GetFinalPathNameByHandleW(h, text.data(), static_cast<DWORD>(text.size()), VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (got == 0 || got >= text.size()) return std::nullopt;
  text.resize(got);
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    text = L"\\\\" + text.substr(8);
  } else if (text.starts_with(L"\\\\?\\")) {
    text = text.substr(4);
  }
  return std::filesystem::path(text);
}

}  // namespace vi::platform
