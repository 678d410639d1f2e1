// The operating system's random source, for values that must not repeat or
// be guessed (upload ids).
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace vi::platform {

// Fills `out` whole with random bytes from the system's source (getrandom on
// Linux, RtlGenRandom on Windows). Fails only when the source itself fails;
// then the error is the OS error and `out` must not be used. Thread-safe.
Result<void> fill_random(std::span<std::byte> out);

}  // namespace vi::platform
