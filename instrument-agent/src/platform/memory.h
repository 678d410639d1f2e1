// How much memory this computer has, so that a buffer which could never be
// held is refused before it is allocated.
#pragma once

#include <cstdint>

namespace vi::platform {

// Installed physical memory in bytes; 0 when the system cannot tell.
std::uint64_t physical_memory_bytes();

}  // namespace vi::platform
