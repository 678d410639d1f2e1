#include "platform/windows/long_path.h"

#include "platform/paths.h"

namespace vi::platform {

namespace {

bool is_extended_or_device(const std::wstring& text) {
  return text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\");
}

// The full path (already absolute and in the system's form) with its
// extended-length prefix; empty when it has no form that takes one.
std::wstring prefixed(const std::wstring& full) {
  if (is_extended_or_device(full)) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return {};
}

}  // namespace

// Paths near or over MAX_PATH work only in their extended-length form, which
// the system does not normalise: the full path is made first ("." and ".."
// resolved, "/" turned into "\\"), then prefixed with \\?\ (\\?\UNC\ for a share).
std::wstring native_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() < 248 || is_extended_or_device(text)) return text;
  std::wstring extended = prefixed(absolute_path(path).native());
  return extended.empty() ? text : extended;  // empty: the full path could not be made
}

std::wstring extended_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // Never made absolute again: the system would drop trailing dots and
  // spaces that the extended form keeps on purpose.
  if (text.empty() || is_extended_or_device(text)) return text;
  std::wstring extended = prefixed(absolute_path(path).native());
  return extended.empty() ? text : extended;
}

std::wstring join_name(std::wstring_view dir, std::wstring_view name) {
  std::wstring out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
  out.append(name);
  return out;
}

}  // namespace vi::platform
