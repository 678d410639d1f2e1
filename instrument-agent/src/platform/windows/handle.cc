#include "platform/windows/handle.h"

#include "platform/os_handle.h"

namespace vi::platform {

bool OsHandleTraits::close(std::intptr_t handle) {
  return KernelHandleTraits::close(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vi::platform
