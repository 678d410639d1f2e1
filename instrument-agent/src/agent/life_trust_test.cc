// The agent takes nothing from a data folder that an account it does not
// trust controls. Here the test's own account is left out of the trusted
// ones, so that its folder stands for another account's on every system
// (Wine keeps no owners of its own); agent/posix/ has real owners and modes.
#include <gtest/gtest.h>

#include "agent/life_test_fixture.h"

namespace vi::life_test {
namespace {

TEST_F(AgentLife, AnUntrustedDataFolderStopsTheAgentBeforeAnythingIsReadOrSent) {
  config.watches = {watch_of(watch_dir)};
  ready();
  server.add_enrolment_code("GOOD", "test-token");
  ASSERT_TRUE(save_pending_enrolment(data, server.base_url(), "GOOD"));
  testing::write_bytes(watch_dir / "result.csv", "1,2\n");
  options.trusted = platform::TrustedAccounts{};

  start();
  Result<void> ended = finish();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().chain().starts_with("data folder " + path_to_text(data) + " belongs to another account ("))
      << ended.error().chain();
  EXPECT_EQ(server.request_count(), 0u) << "no code spent, no settings fetched, nothing sent";
  EXPECT_EQ(life_count(), 0u);
  EXPECT_TRUE(fs::exists(pending_enrolment_path(data)));
  for (const fs::path& made : {logs_path(data), agent_lock_path(data), queue_path(data)}) {
    EXPECT_FALSE(fs::exists(made)) << path_to_text(made) << ": nothing is made in it";
  }
  EXPECT_TRUE(logs.events().empty());

  // The same folder, trusted: the agent takes the code and runs.
  options.trusted.reset();
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(logged("enrolled with the pending code"), 1u);
  stop_ok();
}

}  // namespace
}  // namespace vi::life_test
