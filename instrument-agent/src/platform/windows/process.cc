#include "platform/process.h"

#include <algorithm>
#include <cwctype>
#include <string_view>
#include <thread>

#include "base/arg_quote.h"
#include "base/wtf8.h"
#include "platform/os_error.h"
#include "platform/windows/handle.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

// WTF-8, the program's own form of a Windows text: an argument that is not
// valid Unicode (an unpaired surrogate) reaches the child as it is.
std::wstring widen(std::string_view text) {
  const std::u16string wide = utf16_from_wtf8(text);
  return std::wstring(wide.begin(), wide.end());
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The caller's environment with `env` added or replaced, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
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
  return block;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  line += quote_windows_arg(program.native());
  for (const auto& a : args) {
    line += L' ';
    line += quote_windows_arg(widen(a));
  }
  return line;
}

// Reads a pipe to its end.
void drain(HANDLE pipe, std::string& sink) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return;
    sink.append(buf, n);
  }
}

// Starts `program` with these standard handles, which are all it inherits:
// not the inheritable handles that another thread made for a child of its
// own at the same moment, nor any that a library made inheritable (the C
// runtime's files, sockets). The process handle, or the system's error; a
// system that cannot name the handles to inherit starts nothing rather than
// passing every inheritable handle.
Result<HANDLE> start_with_handles(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env, HANDLE in, HANDLE out,
                                  HANDLE err) {
  std::vector<HANDLE> inherited{in, out};
  if (err != out) inherited.push_back(err);
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(last_os_error());
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    auto e = last_os_error();
    DeleteProcThreadAttributeList(attrs);
    return std::unexpected(e);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring line = command_line(program, args);
  std::wstring block = environment_block(env);
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                                &si.StartupInfo, &pi);
  auto start_error = last_os_error();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return std::unexpected(start_error);
  CloseHandle(pi.hThread);
  return pi.hProcess;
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
  if (native_ != 0) ignore_error(wait(), "reaped only: whoever dropped the child wants neither its code nor a failure");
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

Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (native_ == 0) return fail("no child process to wait for");
  auto handle = reinterpret_cast<HANDLE>(native_);
  const auto bounded = std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1);
  DWORD waited = WaitForSingleObject(handle, static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(bounded, 0)));
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return std::unexpected(last_os_error());
  VI_ASSIGN(code, wait());
  return std::optional<int>(code);
}

Result<void> ChildProcess::interrupt() {
  if (native_ == 0) return fail("no child process to interrupt");
  return fail("a Ctrl+C reaches every process of a console on Windows, not one child");
}

Result<void> ChildProcess::kill() {
  if (native_ == 0) return fail("no child process to end");
  if (!TerminateProcess(reinterpret_cast<HANDLE>(native_), 1)) return std::unexpected(last_os_error());
  return {};
}

Result<void> ChildProcess::request_stop() {
  return fail("a process cannot be asked to stop on Windows; stop its service instead");
}

Result<void> ChildProcess::pause() { return fail("pausing a child process is not done on Windows"); }

Result<void> ChildProcess::resume() { return fail("pausing a child process is not done on Windows"); }

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  // Inheritable copies of this process's standard handles for the child (a
  // handle named for inheritance must be inheritable, and the originals need
  // not be); the device NUL for one this process has not got.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle copies[3];
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    const HANDLE own = GetStdHandle(which[i]);
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      copy = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
      if (copy == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    }
    copies[i] = Handle(copy);
  }
  VI_ASSIGN(process, start_with_handles(program, args, env, copies[0].get(), copies[1].get(), copies[2].get()));
  return ChildProcess(reinterpret_cast<std::intptr_t>(process));
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::filesystem::path& output) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Shared for reading and deleting, so that a test can read the output
  // while the child runs and remove its folder afterwards.
  Handle file(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());

  VI_ASSIGN(process, start_with_handles(program, args, env, null_in.get(), file.get(), file.get()));
  return ChildProcess(reinterpret_cast<std::intptr_t>(process));
}

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return std::unexpected(last_os_error());
  Handle out_r(out_read), out_w(out_write);
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) return std::unexpected(last_os_error());
  Handle err_r(err_read), err_w(err_write);
  // The read ends stay in this process.
  SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());

  VI_ASSIGN(process, start_with_handles(program, args, env, null_in.get(), out_w.get(), err_w.get()));
  ChildProcess child(reinterpret_cast<std::intptr_t>(process));
  // Only the child holds the write ends now, so the reads end when it does.
  out_w.reset();
  err_w.reset();
  null_in.reset();

  ProcessOutput result;
  std::thread err_reader([&] { drain(err_r.get(), result.err); });
  drain(out_r.get(), result.out);
  err_reader.join();
  VI_ASSIGN(code, child.wait());
  result.exit_code = code;
  return result;
}

}  // namespace vi::platform
