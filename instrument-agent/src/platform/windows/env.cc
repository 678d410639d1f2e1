#include "platform/env.h"

#include "platform/windows/win.h"

namespace vi::platform {
namespace {

std::wstring widen_ascii(std::string_view s) { return std::wstring(s.begin(), s.end()); }

std::wstring widen_utf8(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

std::optional<NativeString> env_native(std::string_view name) {
  std::wstring wname = widen_ascii(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return NativeString();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

std::optional<std::string> env_text(std::string_view name) {
  auto wide = env_native(name);
  if (!wide) return std::nullopt;
  if (wide->empty()) return std::string();
  // Unpaired surrogates become U+FFFD.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide->data(), static_cast<int>(wide->size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide->data(), static_cast<int>(wide->size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

void set_env(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(widen_ascii(name).c_str(), widen_utf8(value).c_str());
}

void unset_env(std::string_view name) { SetEnvironmentVariableW(widen_ascii(name).c_str(), nullptr); }

bool host_is_windows() { return true; }

}  // namespace vi::platform
