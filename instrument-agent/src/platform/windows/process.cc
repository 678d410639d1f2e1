#include "platform/process.h"

#include <cwctype>
#include <string_view>

#include "platform/os_error.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's command-line parser will read it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_os_error());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : native_(std::exchange(other.native_, 0)) {}

ChildProcess::~ChildProcess() {
  if (native_ != 0) (void)wait();
}

Result<int> ChildProcess::wait() {
  if (native_ == 0) return fail("no child process to wait for");
  auto handle = reinterpret_cast<HANDLE>(native_);
  native_ = 0;
  if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
    auto e = last_os_error();
    CloseHandle(handle);
    return std::unexpected(e);
  }
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(handle, &code);
  auto e = last_os_error();
  CloseHandle(handle);
  if (!ok) return std::unexpected(e);
  return static_cast<int>(code);
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::wstring line;
  append_quoted(line, program.native());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, widen(a));
  }

  std::vector<std::pair<std::wstring, std::wstring>> wide_env;
  for (const auto& [name, value] : env) wide_env.emplace_back(widen(name), widen(value));
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* e = strings; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Names may start with "=" (per-drive folders); the name ends at the next "=".
      auto eq = entry.find(L'=', 1);
      std::wstring_view name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& [n, v] : wide_env) replaced = replaced || same_name(name, n);
      if (!replaced) {
        block += entry;
        block += L'\0';
      }
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [n, v] : wide_env) {
    block += n + L"=" + v;
    block += L'\0';
  }
  block += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi)) {
    return std::unexpected(last_os_error());
  }
  CloseHandle(pi.hThread);
  return ChildProcess(reinterpret_cast<std::intptr_t>(pi.hProcess));
}

}  // namespace vi::platform
