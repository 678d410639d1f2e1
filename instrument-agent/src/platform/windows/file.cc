#include "platform/file.h"

#include <limits>
#include <string>

#include "platform/os_error.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/reached.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/way.h"
#include "platform/windows/win.h"

namespace vi::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_not_found_code(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& data, const FILE_BASIC_INFO& basic) {
  FileInfo info;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  std::uint64_t ft =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  info.mtime_ns = unix_ns_from_filetime(ft);
  info.ctime_ns = unix_ns_from_filetime(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  info.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.id = identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow);
  return info;
}

// The change time is in the basic information only; the identity (volume
// serial and file index) in the older call only.
Result<FileInfo> info_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return fail(last_os_error());
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return fail(last_os_error());
  return info_of(data, basic);
}

}  // namespace

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path) {
  // No access rights asked: works on files that others hold open without
  // sharing; the backup flag lets folders open too.
  HANDLE h = CreateFileW(native_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (is_not_found_code(code)) return std::optional<FileInfo>{};
    return fail(os_error(static_cast<int>(code)));
  }
  Result<FileInfo> info = info_of(h);
  CloseHandle(h);
  if (!info) return fail(std::move(info.error()));
  return std::optional<FileInfo>{std::move(*info)};
}

bool path_too_long(NativeStringView path) {
  // The extended-length form is the path made absolute with a prefix of a
  // few characters; a shorter path is far from the limit however it is made
  // absolute.
  constexpr std::size_t kMaxExtended = 32767;
  if (path.size() < 248) return false;
  if (path.size() > kMaxExtended) return true;
  return native_path(std::filesystem::path(path)).size() > kMaxExtended;
}

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  VI_ASSIGN(file, open_regular(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  return InputFile(reinterpret_cast<std::intptr_t>(file.release()));
}

Result<InputFile> InputFile::open_below(const ReachedFolder& folder, const std::filesystem::path& rel) {
  VI_ASSIGN(node, way::open_below(way::system_lookups(), *folder.impl().folder, rel.native()));
  Handle file = way::take_handle(std::move(node));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(not_regular_file());
  return InputFile(reinterpret_cast<std::intptr_t>(file.release()));
}

Result<FileInfo> InputFile::info() const { return info_of(as_handle(handle_.get())); }

namespace {
constexpr std::size_t kMaxChunk = 1u << 30;
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
  DWORD want = static_cast<DWORD>(buffer.size() > kMaxChunk ? kMaxChunk : buffer.size());
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_.get()), buffer.data(), want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(os_error(static_cast<int>(code)));
  }
  return static_cast<std::size_t>(got);
}

Result<void> InputFile::read_exact_at(std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::uint64_t at = offset + done;
    std::size_t rest = buffer.size() - done;
    DWORD want = static_cast<DWORD>(rest > kMaxChunk ? kMaxChunk : rest);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_.get()), buffer.data() + done, want, &got, &ov)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return fail(kShortReadMessage);
      return fail(os_error(static_cast<int>(code)));
    }
    if (got == 0) return fail(kShortReadMessage);
    done += got;
  }
  return {};
}

std::uint64_t InputFile::size_hint() const {
  LARGE_INTEGER size{};
  if (GetFileSizeEx(as_handle(handle_.get()), &size) && size.QuadPart > 0) {
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  return 0;
}

}  // namespace vi::platform
