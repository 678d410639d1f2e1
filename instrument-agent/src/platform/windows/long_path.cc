#include "platform/windows/long_path.h"

#include "platform/paths.h"

namespace vi::platform {

// Paths near or over MAX_PATH work only in their extended-length form, which
// the system does not normalise: the full path is made first ("." and ".."
// resolved, "/" turned into "\\"), then prefixed with \\?\ (\\?\UNC\ for a share).
std::wstring native_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() < 248 || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  const std::wstring full = absolute_path(path).native();
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return text;  // the full path could not be made
}

}  // namespace vi::platform
