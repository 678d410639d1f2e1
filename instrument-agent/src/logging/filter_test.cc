/*
 * Tests filters through from_env, as the program meets them, and through parse directly where
 * from_env's fallback to "info" would hide a refused list.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

namespace vi::log {
namespace {

// A target two levels below instrument_agent, used to show that a bare level reaches any target
// however deep.
constexpr std::string_view kHttp = "instrument_agent::api::http";

// Each case gives the variable's value (none for unset), an event's level and target, and whether
// that event is written.
TEST(Filter, DirectiveLists) {
  struct Case {
    std::optional<std::string> env;
    Level level;
    std::string_view target;
    bool passes;
  } cases[] = {
      // unset: info
      {std::nullopt, Level::Info, kAgent, true},
      {std::nullopt, Level::Warn, kUpload, true},
      {std::nullopt, Level::Error, kServicePlatform, true},
      {std::nullopt, Level::Debug, kAgent, false},
      // a level for every target
      {"debug", Level::Debug, kUpload, true},
      {"debug", Level::Trace, kUpload, false},
      {"WARN", Level::Info, kAgent, false},
      {"warn", Level::Warn, kAgent, true},
      {"trace", Level::Trace, "anything", true},
      {"off", Level::Error, kAgent, false},
      // a prefix of targets
      {"instrument_agent=debug", Level::Debug, kAgent, true},
      {"instrument_agent=debug", Level::Debug, kServicePlatform, true},
      {"instrument_agent=debug", Level::Info, "other", false},  // no directive for it
      {"instrument_agent::upload=debug", Level::Debug, kUpload, true},
      {"instrument_agent::upload=debug", Level::Info, kAgent, false},
      // the most specific directive wins, whatever the order
      {"info,instrument_agent::upload=debug", Level::Debug, kUpload, true},
      {"info,instrument_agent::upload=debug", Level::Debug, kAgent, false},
      {"info,instrument_agent::upload=debug", Level::Info, kAgent, true},
      {"instrument_agent::upload=debug,info", Level::Debug, kUpload, true},
      {"debug,instrument_agent::upload=error", Level::Warn, kUpload, false},
      {"debug,instrument_agent::upload=error", Level::Debug, kAgent, true},
      {"instrument_agent=off,instrument_agent::agent=trace", Level::Trace, kAgent, true},
      {"instrument_agent=off,instrument_agent::agent=trace", Level::Error, kUpload, false},
      // the later of two directives for one target
      {"instrument_agent=debug,instrument_agent=warn", Level::Info, kAgent, false},
      // white space around directives and empty items
      {" info , instrument_agent::upload=debug ,", Level::Debug, kUpload, true},
      // an empty list passes errors only
      {"", Level::Error, kAgent, true},
      {"", Level::Warn, kAgent, false},
      {",", Level::Warn, kAgent, false},
      // anything that does not parse: info
      {"verbose", Level::Info, kAgent, true},
      {"verbose", Level::Debug, kAgent, false},
      {"debug,nonsense", Level::Debug, kAgent, false},
      {"debug,nonsense", Level::Info, kAgent, true},
      {"instrument_agent=", Level::Info, kAgent, true},
      {"=debug", Level::Debug, kAgent, false},
      {"instrument_agent=loud", Level::Debug, kAgent, false},
      {"instrument_agent[span]=debug", Level::Debug, kAgent, false},
      {"a b=debug", Level::Debug, "a b", false},
      {"debug", Level::Debug, kHttp, true},
  };
  // "debug,nonsense" passes info but not debug: one bad directive refuses the whole list, and
  // from_env then falls back to "info" instead of keeping the good part.
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::from_env(c.env).enabled(c.level, c.target), c.passes)
        << (c.env ? "\"" + *c.env + "\"" : "<unset>") << " level " << static_cast<int>(c.level) << " " << c.target;
  }
}

// parse itself gives none for a bad list, with no fallback level.
TEST(Filter, ParseRefusesAnyBadDirective) {
  EXPECT_TRUE(Filter::parse("info"));
  EXPECT_TRUE(Filter::parse("instrument_agent::upload=debug,warn"));
  // Refused because of "bogus", not because of the empty item between the commas, which is
  // skipped.
  EXPECT_FALSE(Filter::parse("info,,bogus"));
  // The first "=" splits the item, so the level text is "y=z", which names no level.
  EXPECT_FALSE(Filter::parse("x=y=z"));
}

}  // namespace
}  // namespace vi::log
