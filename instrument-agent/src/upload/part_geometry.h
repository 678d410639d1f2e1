// How a file of a given size splits into the numbered parts of a multipart
// upload, and how a server's list of held parts is made usable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vi {

// Parts confirmed by the server: (part number, ETag).
using PartEntries = std::vector<std::pair<std::uint64_t, std::string>>;

// Parts are numbered from 1; part p starts at (p - 1) * part_size and all but
// the last are part_size long. A file of 0 bytes has one empty part.
class PartGeometry {
 public:
  // part_size must be above 0.
  PartGeometry(std::uint64_t size, std::uint64_t part_size);

  std::uint64_t count() const { return count_; }
  // For 1 <= p <= count().
  std::uint64_t offset(std::uint64_t p) const { return (p - 1) * part_size_; }
  std::uint64_t length(std::uint64_t p) const;

 private:
  std::uint64_t size_;
  std::uint64_t part_size_;
  std::uint64_t count_;
};

// Drops entries numbered 0 or above `count`, sorts the rest by number keeping
// the order of equal numbers, and keeps the first of each number.
PartEntries settle_parts(PartEntries parts, std::uint64_t count);

}  // namespace vi
