#include "platform/windows/replace_file.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/long_path.h"
#include "platform/windows/regular_file.h"

namespace vi::platform {

// Renames `from` over `target`. Write-through: the call returns once the new
// name is on disk, so the replacement also survives a power cut. Windows
// refuses to replace a file that anyone holds open (a reader, or the previous
// writer closing its handle just after its own rename); such a hold lasts
// moments, so the rename is retried for a short while before the error is
// reported.
Result<void> replace_target(const std::filesystem::path& from, const std::filesystem::path& target) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(2);
  auto pause = milliseconds(1);
  for (;;) {
    if (MoveFileExW(native_path(from).c_str(), native_path(target).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    DWORD err = GetLastError();
    bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (held && is_folder(target)) return fail(not_regular_file());
    if (!held || steady_clock::now() >= deadline) return fail(os_error(static_cast<int>(err)));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

}  // namespace vi::platform
