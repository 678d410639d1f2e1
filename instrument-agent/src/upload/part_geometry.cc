/*
 * Computes part counts and lengths, and cleans up a server's list of held parts before it is
 * relied on.
 */
#include "upload/part_geometry.h"

#include <algorithm>

namespace vi {

PartGeometry::PartGeometry(std::uint64_t size, std::uint64_t part_size) : size_(size), part_size_(part_size) {
  // Rounds up without adding part_size - 1 to size, which could wrap near the 64-bit maximum; for
  // example, 3001 / 1000 gives 3 + 1 = 4.
  count_ = size / part_size + (size % part_size != 0 ? 1 : 0);
  // A 0-byte file gets one empty part.
  if (count_ == 0) count_ = 1;
}

std::uint64_t PartGeometry::length(std::uint64_t p) const {
  std::uint64_t start = offset(p);
  if (start >= size_) return 0;
  return std::min(part_size_, size_ - start);
}

PartEntries settle_parts(PartEntries parts, std::uint64_t count) {
  // Stable sort followed by unique keeps the first-listed ETag of each duplicated number.
  std::erase_if(parts, [count](const auto& e) { return e.first == 0 || e.first > count; });
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
  parts.erase(last, parts.end());
  return parts;
}

}  // namespace vi
