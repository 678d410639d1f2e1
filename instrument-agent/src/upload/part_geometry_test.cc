/*
 * Checks part counts, offsets and lengths, including sizes at the 64-bit maximum, and how
 * settle_parts filters, orders and de-duplicates a server's list.
 */
#include "upload/part_geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace vi {
namespace {

TEST(PartGeometry, CountsAndLengths) {
  struct Case {
    std::uint64_t size, part_size, count, last_length;
  };
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 5, 1, 0},             // one empty part
      {1, 5, 1, 1},
      {15, 5, 3, 5},            // exactly three parts
      {16, 5, 4, 1},            // one byte more: a fourth part of one byte
      {4, 5, 1, 4},
      {kMax, kMax, 1, kMax},
      {kMax, 1ULL << 62, 4, kMax - 3 * (1ULL << 62)},
      {10, kMax, 1, 10},
  };
  for (const Case& c : cases) {
    PartGeometry g(c.size, c.part_size);
    EXPECT_EQ(g.count(), c.count) << c.size << "/" << c.part_size;
    EXPECT_EQ(g.length(g.count()), c.last_length) << c.size << "/" << c.part_size;
    // Every part but the last must be full, and all lengths together must add up to the file size.
    std::uint64_t total = 0;
    for (std::uint64_t p = 1; p <= g.count(); ++p) {
      if (p < g.count()) {
        EXPECT_EQ(g.length(p), c.part_size);
      }
      EXPECT_EQ(g.offset(p), (p - 1) * c.part_size);
      total += g.length(p);
    }
    EXPECT_EQ(total, c.size);
  }
}

TEST(SettleParts, DropsOutOfRangeSortsStablyAndKeepsTheFirstOfEachNumber) {
  // With a count of 4, parts 0 and 9 are dropped, and part 1 keeps "x" because it is listed before
  // "y".
  PartEntries server = {{3, "c"}, {0, "zero"}, {2, "b"}, {1, "x"}, {9, "nine"}, {1, "y"}};
  PartEntries settled = settle_parts(server, 4);
  EXPECT_EQ(settled, (PartEntries{{1, "x"}, {2, "b"}, {3, "c"}}));
  EXPECT_TRUE(settle_parts({}, 4).empty());
  // Part 4 is kept because the upper bound is inclusive; part 5 is dropped.
  EXPECT_EQ(settle_parts({{4, "d"}, {5, "e"}}, 4), (PartEntries{{4, "d"}}));
}

}  // namespace
}  // namespace vi
