#include "platform/random.h"

#include <algorithm>

#include "platform/windows/win.h"

// RtlGenRandom, exported by advapi32 under this name; declared here because
// its own header drags in much of the security API.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace vi::platform {

Result<void> fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!SystemFunction036(out.data() + done, chunk)) {
      return fail("RtlGenRandom: Windows system function failure");
    }
    done += chunk;
  }
  return {};
}

}  // namespace vi::platform
