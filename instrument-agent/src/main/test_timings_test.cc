#include "main/test_timings.h"

#include <gtest/gtest.h>

namespace vi {
namespace {

using namespace std::chrono_literals;

TEST(TestTimings, GivenValuesReplaceTheProductsAndTheRestStay) {
  auto parsed = parse_test_timings("retry=200,hold=1000,timeout=4000");
  ASSERT_TRUE(parsed) << parsed.error().chain();
  AgentTimings timings;
  LifeOptions options;
  parsed->apply(timings, options);
  EXPECT_EQ(timings.retry_base, 200ms);
  EXPECT_EQ(timings.retry_max, AgentTimings{}.retry_max);
  for (auto reason : {HoldReason::Quota, HoldReason::PausedByOwner, HoldReason::TargetGone, HoldReason::Disabled,
                      HoldReason::AccountDeletion, HoldReason::OwnerNotAllowed}) {
    EXPECT_EQ(timings.hold_wait(reason), 1000ms);
  }
  EXPECT_EQ(timings.change_debounce, AgentTimings{}.change_debounce);
  EXPECT_EQ(options.api.standard, 4000ms);
  EXPECT_EQ(options.api.finish, 4000ms);
  EXPECT_EQ(options.api.per_256_kib, ApiTimeouts{}.per_256_kib);

  auto empty = parse_test_timings("");
  ASSERT_TRUE(empty);
  AgentTimings untouched;
  LifeOptions untouched_options;
  empty->apply(untouched, untouched_options);
  EXPECT_EQ(untouched.retry_base, AgentTimings{}.retry_base);
  EXPECT_EQ(untouched_options.api.standard, ApiTimeouts{}.standard);
}

TEST(TestTimings, BadEntriesAreRefusedByName) {
  for (const auto& [text, message] : std::initializer_list<std::pair<const char*, const char*>>{
           {"retry", "unknown entry \"retry\""},
           {"speed=3", "unknown entry \"speed=3\""},
           {"retry=1,retry=2", "retry given twice"},
           {"retry=0", "retry needs whole milliseconds above 0, not \"0\""},
           {"timeout=1.5", "timeout needs whole milliseconds above 0, not \"1.5\""},
           {"hold=-1", "hold needs whole milliseconds above 0, not \"-1\""},
           {"retry-max=", "retry-max needs whole milliseconds above 0, not \"\""},
           {"retry=5,", "unknown entry \"\""},
       }) {
    auto parsed = parse_test_timings(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().chain(), std::string(kTestTimingsVar) + ": " + message) << text;
  }
}

}  // namespace
}  // namespace vi
