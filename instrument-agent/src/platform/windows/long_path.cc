#include "platform/windows/long_path.h"

#include "platform/windows/win.h"

namespace vi::platform {

// Paths near or over MAX_PATH work only in their extended-length form, which
// the system does not normalise: the full path is made first ("." and ".."
// resolved, "/" turned into "\\"), then prefixed with \\?\ (\\?\UNC\ for a share).
std::wstring native_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() < 248 || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  DWORD need = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (need == 0) return text;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(text.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return text;
  full.resize(got);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace vi::platform
