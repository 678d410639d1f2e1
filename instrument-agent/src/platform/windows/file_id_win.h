// The identity that Windows gives a file with its other metadata, for the
// folder listing and for file_id alike.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_id.h"

namespace vi::platform {

// None for a file index of 0: some network file systems give every file that
// one, and taking it for an identity would make every folder the data folder.
inline std::optional<FileId> identity_of(std::uint32_t volume_serial, std::uint32_t index_high,
                                         std::uint32_t index_low) {
  const std::uint64_t index = (static_cast<std::uint64_t>(index_high) << 32) | index_low;
  if (index == 0) return std::nullopt;
  return FileId{volume_serial, index};
}

}  // namespace vi::platform
