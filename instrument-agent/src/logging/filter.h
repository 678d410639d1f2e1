// Which events are written: a list of directives, each a level for every
// target ("debug") or for the targets that begin with a prefix
// ("instrument_agent::upload=debug"). The directive with the longest matching
// prefix decides; a target that no directive matches is not written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace vi::log {

class Filter {
 public:
  // Every target at `level` and above.
  static Filter at(Level level);

  // A comma-separated directive list; level names ("trace", "debug", "info",
  // "warn", "error", "off") in any case, a target prefix and "=" before a
  // level, white space around a directive ignored. None when any directive
  // does not parse. An empty list passes ERROR events only.
  static std::optional<Filter> parse(std::string_view spec);

  // The filter for a value of VESTRANA_INSTRUMENT_LOG as UTF-8 (none when
  // unset or not valid Unicode): the parsed list, or "info".
  static Filter from_env(const std::optional<std::string>& value);

  bool enabled(Level level, std::string_view target) const;

 private:
  // 0 = off, 1 = error ... 5 = trace
  struct Directive {
    std::string target;  // empty: every target
    int max;
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace vi::log
