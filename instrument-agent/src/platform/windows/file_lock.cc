#include "platform/file_lock.h"

#include "platform/os_error.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/win.h"

namespace vi::platform {
Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  // Read access is all LockFileEx needs. Others may open the file (the
  // permission runs of an install go over it) but not delete or rename it
  // while it is held. A handle is inherited only when asked for, and a
  // reparse point is opened as itself, never followed.
  VI_ASSIGN(file, open_regular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  HANDLE h = file.release();
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  // One byte, past the end of the empty file: Windows allows that, and the
  // lock then keeps nobody from reading anything.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return fail(os_error(static_cast<int>(code)));
  }
  return std::optional<FileLock>(std::move(lock));
}

}  // namespace vi::platform
