#include "platform/memory.h"

#include "platform/os_error.h"
#include "platform/windows/win.h"

namespace vi::platform {

std::uint64_t physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

// Large pages need a privilege that the service's account does not hold, so
// the block is ordinary committed memory.
Result<LargeBuffer> LargeBuffer::allocate(std::size_t size) {
  if (size == 0) return LargeBuffer();
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return fail(last_os_error());
  return LargeBuffer(static_cast<char*>(p), size);
}

void LargeBuffer::release() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vi::platform
