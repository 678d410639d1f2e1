/*
 * Checks the three fraction widths on one time stamp just under a whole second, where rounding
 * would show as a carried second, plus the epoch and the date alone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace vi {
namespace {

TEST(Time, FormatsTruncatingTheFraction) {
  using namespace std::chrono;
  SystemTime t = sys_days{2026y / December / 14} + 12h + 34min + 56s + 999999us;
  EXPECT_EQ(format_rfc3339(t, 0), "2026-12-14T12:34:56Z");
  EXPECT_EQ(format_rfc3339(t, 3), "2026-12-14T12:34:56.999Z");
  EXPECT_EQ(format_rfc3339(t, 6), "2026-12-14T12:34:56.999999Z");
  EXPECT_EQ(format_rfc3339(sys_days{1970y / January / 1}, 3), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_date(t), "2026-12-14");
}

}  // namespace
}  // namespace vi
