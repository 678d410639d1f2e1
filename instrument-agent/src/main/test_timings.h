// Shorter waits for end-to-end tests of the console run, through the
// test-only variable VESTRANA_INSTRUMENT_TEST_TIMINGS: a comma-separated list
// of key=milliseconds with the keys
//   retry      the first back-off delay after a transient failure
//   retry-max  the upper bound of the back-off
//   hold       every hold wait
//   timeout    the deadline of every server call (the completion of a
//              multipart upload included; an upload still gets its 1 s per
//              256 KiB on top)
// such as "retry=200,retry-max=2000,hold=1000,timeout=4000". Keys left out
// keep the product's values; without the variable nothing changes. The
// service never reads it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "agent/life.h"
#include "agent/shared.h"
#include "base/error.h"

namespace vi {

inline constexpr const char* kTestTimingsVar = "VESTRANA_INSTRUMENT_TEST_TIMINGS";

struct TestTimings {
  std::optional<std::chrono::milliseconds> retry;
  std::optional<std::chrono::milliseconds> retry_max;
  std::optional<std::chrono::milliseconds> hold;
  std::optional<std::chrono::milliseconds> timeout;

  // Puts the given values into the agent's timings and a life's options.
  void apply(AgentTimings& timings, LifeOptions& options) const;
};

// Reads the variable's value; an unknown key, a repeated key or a value that
// is not a whole number of milliseconds above 0 is an error naming it.
Result<TestTimings> parse_test_timings(std::string_view text);

}  // namespace vi
