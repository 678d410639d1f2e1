#include "platform/lock_probe.h"

#include "platform/windows/win.h"

namespace vi::platform {

namespace {

bool is_writer_code(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

}  // namespace

// Opening the same file again with read sharing alone fails while another
// handle may write it; the handle at hand only reads.
bool is_being_written(const InputFile& file) {
  HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(file.handle_.get()), GENERIC_READ, FILE_SHARE_READ, 0);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return is_writer_code(GetLastError());
}

bool is_held_by_writer(const Error& open_error) {
  const std::optional<int> code = open_error.find_os_code();
  return code && is_writer_code(static_cast<DWORD>(*code));
}

}  // namespace vi::platform
