/*
 * Formats system-clock time points as UTC text. split breaks one instant into a calendar date and
 * a time of day at microsecond precision, and both formatters print from those parts.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace vi {
namespace {

struct Parts {
  std::chrono::year_month_day ymd;
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms;
};

Parts split(SystemTime t) {
  using namespace std::chrono;
  auto us = time_point_cast<microseconds>(t);
  // floor, so times before 1970 still truncate towards the past
  auto day = floor<days>(us);
  // Subtracting the day's start always leaves 0 to just under 24 hours, so hh_mm_ss never gets a
  // negative duration.
  return Parts{year_month_day(day), hh_mm_ss<microseconds>(us - day)};
}

}  // namespace

std::string format_rfc3339(SystemTime t, int fraction_digits) {
  Parts p = split(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.ymd.year()),
                                static_cast<unsigned>(p.ymd.month()), static_cast<unsigned>(p.ymd.day()),
                                p.hms.hours().count(), p.hms.minutes().count(), p.hms.seconds().count());
  auto micros = p.hms.subseconds().count();
  // Any value other than 3 or 6 adds no fraction. Integer division truncates, so 999999 us gives
  // 999 and not 1000.
  if (fraction_digits == 3) {
    out += fmt::format(".{:03}", micros / 1000);
  } else if (fraction_digits == 6) {
    out += fmt::format(".{:06}", micros);
  }
  out += 'Z';
  return out;
}

std::string format_date(SystemTime t) {
  Parts p = split(t);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(p.ymd.year()), static_cast<unsigned>(p.ymd.month()),
                     static_cast<unsigned>(p.ymd.day()));
}

}  // namespace vi
