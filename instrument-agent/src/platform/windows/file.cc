#include "platform/file.h"

#include <limits>
#include <string>

#include "platform/os_error.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/nt_open.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/win.h"

#include <winternl.h>

namespace vi::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_not_found_code(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& data) {
  FileInfo info;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  std::uint64_t ft =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  info.mtime_ns = unix_ns_from_filetime(ft);
  info.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.id = identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow);
  return info;
}

Result<FileInfo> info_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return fail(last_os_error());
  return info_of(data);
}

Error not_below_folder(std::string_view why) { return Error::with_payload(std::string(why), NotBelowFolder()); }

// The system's status codes that NtCreateFile gives and that need a word of
// their own; the rest become Win32 error codes.
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);

// Opens `name` in the folder `dir` exactly as written (the system's own
// trimming of trailing dots and spaces is a Win32 rule; the calls below it
// take names as they are); with `itself`, the entry itself if it is a reparse
// point. A folder is opened only to open what is in it.
Result<Handle> open_entry(HANDLE dir, std::wstring_view name, bool folder, bool itself) {
  const ACCESS_MASK access = folder ? (FILE_TRAVERSE | FILE_READ_ATTRIBUTES) : GENERIC_READ;
  const ULONG options = (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | (itself ? FILE_OPEN_REPARSE_POINT : 0);
  NTSTATUS status = 0;
  Handle h = nt_open(dir, name, access, kShareAll, FILE_OPEN, options, nullptr, status);
  if (status == kFileIsADirectory) return fail(not_regular_file());
  // A file where a folder of the path was: the path leads nowhere.
  if (status == kNotADirectory) return fail(os_error(folder ? ERROR_PATH_NOT_FOUND : ERROR_DIRECTORY));
  if (status < 0) return fail(os_error(static_cast<int>(RtlNtStatusToDosError(status))));
  return h;
}

// The entry `name` of the folder `dir`, when it is no reparse point; a link,
// junction or mount point (a name surrogate) is refused; another kind of
// reparse point (a file kept in the cloud, say), which the walk treats as an
// ordinary entry, is opened again through its reparse point, and must be the
// same file.
Result<Handle> open_plain_entry(HANDLE dir, std::wstring_view name, bool folder) {
  VI_ASSIGN(entry, open_entry(dir, name, folder, true));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(last_os_error());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return entry;
  if (IsReparseTagNameSurrogate(tag.ReparseTag)) return fail(not_below_folder(kLinkInPath));
  VI_ASSIGN(before, info_of(entry.get()));
  VI_ASSIGN(through, open_entry(dir, name, folder, false));
  VI_ASSIGN(after, info_of(through.get()));
  if (!before.id || after.id != before.id) return fail(not_below_folder(kLinkInPath));
  return through;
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
  BY_HANDLE_FILE_INFORMATION data{};
  BOOL ok = GetFileInformationByHandle(h, &data);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return fail(os_error(static_cast<int>(code)));
  return std::optional<FileInfo>{info_of(data)};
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

Result<InputFile> InputFile::open_below(const std::filesystem::path& folder, const std::filesystem::path& rel) {
  Handle dir(CreateFileW(extended_path(folder).c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return fail(last_os_error());
  const std::wstring_view names = rel.native();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = names.find_first_of(L"\\/", start);
    const std::wstring_view name =
        names.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    // A ":" would name a stream of the file rather than a file.
    if (name.empty() || name == L"." || name == L".." || name.find(L':') != std::wstring_view::npos) {
      return fail(not_below_folder(kNotAPlainName));
    }
    const bool folder_part = end != std::wstring_view::npos;
    VI_ASSIGN(entry, open_plain_entry(dir.get(), name, folder_part));
    if (!folder_part) {
      if (GetFileType(entry.get()) != FILE_TYPE_DISK) return fail(not_regular_file());
      return InputFile(reinterpret_cast<std::intptr_t>(entry.release()));
    }
    dir = std::move(entry);
    start = end + 1;
  }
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
