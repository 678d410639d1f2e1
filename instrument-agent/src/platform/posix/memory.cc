#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace vi::platform {

std::uint64_t physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Result<LargeBuffer> LargeBuffer::allocate(std::size_t size) {
  if (size == 0) return LargeBuffer();
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(last_os_error());
  // Transparent huge pages, where the system is set to give them on request:
  // one fault per 2 MiB instead of one per 4 KiB. Only a hint; no error.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return LargeBuffer(static_cast<char*>(p), size);
}

void LargeBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vi::platform
