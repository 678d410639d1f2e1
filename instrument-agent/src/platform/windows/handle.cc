#include "platform/windows/handle.h"

#include <algorithm>

#include "platform/os_error.h"
#include "platform/os_handle.h"

namespace vi::platform {

bool OsHandleTraits::close(std::intptr_t handle) {
  return KernelHandleTraits::close(reinterpret_cast<HANDLE>(handle));
}

Result<void> write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail(last_os_error());
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace vi::platform
