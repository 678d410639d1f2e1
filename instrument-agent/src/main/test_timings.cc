#include "main/test_timings.h"

#include <charconv>
#include <cstdint>

namespace vi {

void TestTimings::apply(AgentTimings& timings, LifeOptions& options) const {
  if (retry) timings.retry_base = *retry;
  if (retry_max) timings.retry_max = *retry_max;
  if (hold) {
    for (auto* wait : {&timings.hold_quota, &timings.hold_paused, &timings.hold_target_gone, &timings.hold_disabled,
                       &timings.hold_account_deletion, &timings.hold_owner_not_allowed}) {
      *wait = *hold;
    }
  }
  if (timeout) {
    options.api.standard = *timeout;
    options.api.finish = *timeout;
  }
}

Result<TestTimings> parse_test_timings(std::string_view text) {
  TestTimings out;
  for (bool more = !text.empty(); more;) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view();
    const auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    std::optional<std::chrono::milliseconds>* field = key == "retry"       ? &out.retry
                                                      : key == "retry-max" ? &out.retry_max
                                                      : key == "hold"      ? &out.hold
                                                      : key == "timeout"   ? &out.timeout
                                                                           : nullptr;
    if (field == nullptr || eq == std::string_view::npos) {
      return fail(std::string(kTestTimingsVar) + ": unknown entry \"" + std::string(item) + "\"");
    }
    if (field->has_value()) return fail(std::string(kTestTimingsVar) + ": " + std::string(key) + " given twice");
    const std::string_view value = item.substr(eq + 1);
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms == 0) {
      return fail(std::string(kTestTimingsVar) + ": " + std::string(key) + " needs whole milliseconds above 0, not \"" +
                  std::string(value) + "\"");
    }
    *field = std::chrono::milliseconds(ms);
  }
  return out;
}

}  // namespace vi
