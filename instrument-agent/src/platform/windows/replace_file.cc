#include "platform/windows/replace_file.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/reserve.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/regular_file.h"

namespace vi::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// SetFileInformationByHandle's FileRenameInfoEx (Windows 10 1607 and later),
// its flags and its FILE_RENAME_INFO, whose first member holds the flags;
// the headers give them only to builds for that version and later.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_bytes;
  WCHAR file_name[1];
};

// What a system or file system answers to a rename kind that it does not
// have: before Windows 10 1607 the class is unknown (invalid parameter); FAT,
// ReFS and Wine refuse it (invalid parameter, not supported).
bool unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// Renames the file open as `h` (with deletion access) to `target` through
// SetFileInformationByHandle: `kind` FileRenameInfo (`flags` 0: no replace)
// or kFileRenameInfoEx. 0 when done, else the error.
DWORD rename_by_handle(HANDLE h, const std::filesystem::path& target, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
  const std::wstring name = native_path(target);
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  // Aligned for the structure, with room for the name and its terminator.
  std::vector<RenameInfoEx> buffer(2 + (name_bytes + sizeof(wchar_t)) / sizeof(RenameInfoEx));
  RenameInfoEx* info = buffer.data();
  info->flags = flags;
  info->root_directory = nullptr;
  info->file_name_bytes = static_cast<DWORD>(name_bytes);
  std::memcpy(info->file_name, name.c_str(), name_bytes + sizeof(wchar_t));
  const auto size = static_cast<DWORD>(offsetof(RenameInfoEx, file_name) + name_bytes + sizeof(wchar_t));
  return SetFileInformationByHandle(h, kind, info, size) ? 0 : GetLastError();
}

// Renames the file open as `from_handle` over `target` with POSIX semantics:
// the target is replaced even while other handles hold it open (they keep the
// old file). 0 when done, else the error; an unsupported() one when the
// system or the volume has no such rename. Through a second handle of the
// same file that asks only for deletion, so the callers' handles need not;
// without one, the plain rename is left to try.
DWORD rename_over_open_target(HANDLE from_handle, const std::filesystem::path& target) {
  Handle renamer(ReOpenFile(from_handle, DELETE | SYNCHRONIZE, kShareAll, 0));
  if (!renamer.valid()) return ERROR_NOT_SUPPORTED;
  return rename_by_handle(renamer.get(), target, kFileRenameInfoEx, kRenameReplaceIfExists | kRenamePosixSemantics);
}

// One attempt: the POSIX-semantics rename, or where it is missing, MoveFileExW
// (which fails on a target that any handle holds open). 0 when done.
DWORD rename_once(HANDLE from_handle, const std::filesystem::path& from, const std::filesystem::path& target) {
  const DWORD code = rename_over_open_target(from_handle, target);
  if (code == 0) {
    // Written through to the disk, as MOVEFILE_WRITE_THROUGH does.
    return FlushFileBuffers(from_handle) ? 0 : GetLastError();
  }
  if (!unsupported(code)) return code;
  if (MoveFileExW(native_path(from).c_str(), native_path(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return GetLastError();
}

bool is_read_only(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(native_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Where no rename replaces a file that is open: the target itself can still
// be renamed, as no handle that shares deletion stops that (one that does not
// fails it, and `held` is then the error). So it is moved aside to a name of
// its own, `from` takes its name, and the old file is deleted (it goes when
// its last holder closes it). All through one handle on the old file, which
// asks for deletion: from its open on, no program can open the file without
// sharing its deletion, so the deletion cannot fail on a later holder. A
// process killed in between leaves the moved file for put_back_moved_aside.
Result<void> move_aside_and_rename(const std::filesystem::path& from, const std::filesystem::path& target,
                                   DWORD held) {
  VI_ASSIGN(name, new_reserve_name(moved_aside_prefix(target)));
  const std::filesystem::path aside = target.parent_path() / name;
  Handle old(CreateFileW(native_path(target).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!old.valid() || rename_by_handle(old.get(), aside, FileRenameInfo, 0) != 0) {
    return fail(os_error(static_cast<int>(held)));
  }
  if (!MoveFileExW(native_path(from).c_str(), native_path(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    // Put back; should that fail too, the next put_back_moved_aside does it.
    (void)rename_by_handle(old.get(), target, FileRenameInfo, 0);
    return fail(os_error(static_cast<int>(code)));
  }
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  // Should it fail, the next put_back_moved_aside removes it.
  (void)SetFileInformationByHandle(old.get(), FileDispositionInfo, &gone, sizeof(gone));
  return {};
}

}  // namespace

Result<void> replace_target(HANDLE from_handle, const std::filesystem::path& from,
                            const std::filesystem::path& target) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(2);
  auto pause = milliseconds(1);
  for (;;) {
    const DWORD err = rename_once(from_handle, from, target);
    if (err == 0) return {};
    const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (held && is_folder(target)) return fail(not_regular_file());
    if (!held) return fail(os_error(static_cast<int>(err)));
    if (steady_clock::now() >= deadline) {
      // A hold that outlasts the wait and that only a rename over an open
      // file would pass; a read-only target stays refused.
      if (err == ERROR_ACCESS_DENIED && !is_read_only(target)) return move_aside_and_rename(from, target, err);
      return fail(os_error(static_cast<int>(err)));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

Result<void> put_back_moved_aside(const std::filesystem::path& aside, const std::filesystem::path& target) {
  // Without replacing: a target that is there is the newer file.
  if (MoveFileExW(native_path(aside).c_str(), native_path(target).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD code = GetLastError();
  if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return fail(os_error(static_cast<int>(code)));
  if (!DeleteFileW(native_path(aside).c_str())) return fail(last_os_error());
  return {};
}

}  // namespace vi::platform
