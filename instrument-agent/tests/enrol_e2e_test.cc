// Enrolment as a user runs it, when the data folder cannot take what the
// exchange stores: the console's `enroll` and the pending code that `run`
// exchanges keep the one-time code (the server is never asked) and leave
// nothing behind, and the same code goes through once the folder is fixed.
// A token.bin that is a folder, on both systems; a full disk on Linux as
// root, in this test program run again in a mount namespace of its own with
// a small tmpfs for the data folders. And what was found only after the
// code was sent before: settings that cannot be loaded, a blank code, and
// the room that killed exchanges set aside.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/reserve.h"
#include "program.h"
#include "settings/data_dir.h"
#include "settings/config.h"
#include "testing/eventually.h"
#include "testing/fake_server.h"
#include "testing/small_volume.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::milliseconds(180s);
// Set in the test program run again for one test on a volume of its own.
constexpr const char* kOwnVolumeVar = "VI_E2E_ON_A_SMALL_VOLUME";

class EnrolmentKeepsTheCode : public ::testing::Test {
 protected:
  void start_server() {
    server_ = std::make_unique<FakeServerProcess>(
        std::vector<std::string>{"--code", "CONSOLE-1", "--code", "PENDING-1", "--name", "HPLC 1"});
    ASSERT_FALSE(server_->url().empty()) << "the fake server did not start";
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")}};
  }
  platform::ProcessOutput cli(std::vector<std::string> args, const fs::path& data) const {
    args.insert(args.end(), {"--data-dir", path_to_text(data)});
    return run_agent_program(args, env());
  }
  platform::ProcessOutput enroll(const fs::path& data) const {
    return cli({"enroll", "CONSOLE-1", "--server", server_->url()}, data);
  }

  std::size_t enrol_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_->get("/fake/requests")) n += r["path"] == "/api/instrument/enroll" ? 1 : 0;
    return n;
  }

  // The console's `enroll` failed with `error` and left nothing.
  void expect_enroll_refused(const fs::path& data, const std::string& error) {
    auto run = enroll(data);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.err, "error: " + error + "\n");
    expect_nothing_left(data);
  }

  // `run` with a pending code that could not be stored: the life logs why
  // and ends not enrolled; the code waits for the next start.
  void expect_run_keeps_the_code(const fs::path& data, const std::string& why) {
    auto run = cli({"run"}, data);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("pending enrolment failed: " + why + "\n"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(data / "pending-enrolment.json"));
    EXPECT_FALSE(fs::is_regular_file(data / "token.bin"));
    expect_nothing_left(data);
  }

  // The reserve files in `data`.
  static std::size_t reserves_in(const fs::path& data) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
      n += path_to_text(entry.path().filename()).find(".reserve-") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  static void expect_nothing_left(const fs::path& data) {
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = path_to_text(entry.path().filename());
      EXPECT_EQ(name.find(".reserve-"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp-write"), std::string::npos) << name;
      EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
    }
  }

  // The same codes, once the folders can take them: the console's at once,
  // the pending one at the next start of the agent.
  void expect_both_codes_go_through(const fs::path& console, const fs::path& service) {
    auto now = enroll(console);
    EXPECT_EQ(now.exit_code, 0) << now.err;
    EXPECT_EQ(now.out, "Enrolled as HPLC 1.\nNext: vestrana-instrument watch add <export folder>\n");

    AgentProcess agent({"run", "--data-dir", path_to_text(service)}, env(), scratch_ / "agent.out");
    ASSERT_TRUE(agent.started());
    EXPECT_TRUE(testing::eventually(
        [&] { return fs::is_regular_file(service / "token.bin") && !fs::exists(service / "pending-enrolment.json"); },
        kBound))
        << agent.output();
    if (platform::host_is_windows()) {
      agent.kill();  // a Ctrl+C reaches the whole console there, not one child
    } else {
      EXPECT_EQ(agent.interrupt_and_wait(), 0) << agent.output();
    }
    EXPECT_EQ(enrol_requests(), 2u);
  }

  testing::TempDir scratch_{"vi-e2e-enrol"};
  std::unique_ptr<FakeServerProcess> server_;
};

TEST_F(EnrolmentKeepsTheCode, WhenTokenBinIsAFolder) {
  start_server();
  const fs::path console = scratch_ / "console";
  const fs::path service = scratch_ / "service";
  fs::create_directories(console / "token.bin");
  // Not of its kind: the data folder is refused before anything is sent.
  const auto refused = [](const fs::path& data) {
    return "data folder " + path_to_text(data) + " holds token.bin, which is a folder, not a file" +
           std::string(kOwnDataFolderHint);
  };
  expect_enroll_refused(console, refused(console));

  auto deferred = cli({"enroll", "PENDING-1", "--defer", "--server", server_->url()}, service);
  ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
  fs::create_directories(service / "token.bin");
  auto run = cli({"run"}, service);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("error: " + refused(service) + "\n"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(service / "pending-enrolment.json"));
  EXPECT_EQ(enrol_requests(), 0u);

  fs::remove(console / "token.bin");
  fs::remove(service / "token.bin");
  expect_both_codes_go_through(console, service);
}

TEST_F(EnrolmentKeepsTheCode, OnAFullDisk) {
  if (!platform::env_text(kOwnVolumeVar)) {
    if (auto why = testing::small_volume_unavailable()) GTEST_SKIP() << *why;
    // This test alone, again, in a program of its own: the mount namespace
    // and its tmpfs end with it.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto self = platform::current_executable();
    ASSERT_TRUE(self) << self.error().chain();
    auto again = platform::run_process(
        *self, {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()}, {{kOwnVolumeVar, "1"}});
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->exit_code, 0) << again->out << again->err;
    EXPECT_NE(again->out.find("[  PASSED  ] 1 test."), std::string::npos) << again->out;
    return;
  }

  const fs::path volume = scratch_ / "volume";
  fs::create_directories(volume);
  auto mounted = testing::SmallVolume::mount(volume, 512 * 1024);
  ASSERT_TRUE(mounted) << mounted.error().chain();
  start_server();
  const fs::path console = volume / "console";
  const fs::path service = volume / "service";
  auto deferred = cli({"enroll", "PENDING-1", "--defer", "--server", server_->url()}, service);
  ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
  testing::Ballast ballast(volume / "ballast");
  ASSERT_TRUE(ballast.fill());
  const std::string no_space = ": No space left on device (os error 28)";

  // Not even the settings that `enroll` saves first fit: nothing of them stays.
  expect_enroll_refused(console, "write " + path_to_text(console / "config.json") + no_space);
  // The settings take the disk's last page: no room is left for the token.
  ASSERT_TRUE(ballast.release(4096));
  expect_enroll_refused(console, "write " + path_to_text(console / "token.bin") + no_space);

  expect_run_keeps_the_code(service, "write " + path_to_text(service / "token.bin"));
  EXPECT_EQ(enrol_requests(), 0u);

  ASSERT_TRUE(ballast.release(512 * 1024));
  expect_both_codes_go_through(console, service);
}

// A file held by this program as an indexer, a virus scanner or a property
// reader holds it (open for its attributes, its access rules, waiting, or
// nothing): `enroll` replaces token.bin and `run` config.json all the same,
// each with the code it was given.
TEST_F(EnrolmentKeepsTheCode, NorWhenAFileIsHeldForItsMetadata) {
  for (const platform::MetadataAccess& access : platform::kMetadataAccesses) {
    SCOPED_TRACE(access.name);
    start_server();
    const fs::path console = scratch_ / access.name / "console";
    const fs::path service = scratch_ / access.name / "service";
    fs::create_directories(console);
    testing::write_bytes(console / "token.bin", "an old token");
    auto deferred = cli({"enroll", "PENDING-1", "--defer", "--server", server_->url()}, service);
    ASSERT_EQ(deferred.exit_code, 0) << deferred.err;

    auto token_held = platform::open_for_metadata(console / "token.bin", access);
    ASSERT_TRUE(token_held) << token_held.error().chain();
    auto settings_held = platform::open_for_metadata(service / "config.json", access);
    ASSERT_TRUE(settings_held) << settings_held.error().chain();
    expect_both_codes_go_through(console, service);
    EXPECT_NE(testing::read_bytes(console / "token.bin"), "an old token");
    token_held->reset();
    settings_held->reset();
    expect_nothing_left(console);
    // The agent was killed: only what a replace moves aside is looked for.
    for (const auto& entry : fs::directory_iterator(service)) {
      EXPECT_EQ(path_to_text(entry.path().filename()).find(".replaced-"), std::string::npos);
    }
  }
}

// `enroll --defer`, then a config.json that is no settings file, then `run`:
// the pending code waits, unsent, until the settings are fixed, and then
// the token and the settings name the same server.
TEST_F(EnrolmentKeepsTheCode, WhenConfigJsonIsDamaged) {
  start_server();
  const fs::path data = scratch_ / "data";
  auto deferred = cli({"enroll", "PENDING-1", "--defer", "--server", server_->url()}, data);
  ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
  const std::string saved = testing::read_bytes(data / "config.json");
  testing::write_bytes(data / "config.json", "{ \"server\": ");

  auto run = cli({"run"}, data);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("pending enrolment failed: " + path_to_text(data / "config.json") +
                         " is not valid settings JSON\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(data / "pending-enrolment.json"));
  EXPECT_FALSE(fs::exists(data / "token.bin"));
  EXPECT_EQ(enrol_requests(), 0u);
  expect_nothing_left(data);

  testing::write_bytes(data / "config.json", saved);
  AgentProcess agent({"run", "--data-dir", path_to_text(data)}, env(), scratch_ / "agent.out");
  ASSERT_TRUE(agent.started());
  EXPECT_TRUE(testing::eventually(
      [&] { return fs::is_regular_file(data / "token.bin") && !fs::exists(data / "pending-enrolment.json"); }, kBound))
      << agent.output();
  agent.kill();
  auto settings = load_config(data / "config.json");
  ASSERT_TRUE(settings) << settings.error().chain();
  EXPECT_EQ(settings->server, server_->url());
  EXPECT_EQ(enrol_requests(), 1u);
}

// A code that is blank once trimmed: refused before anything is saved or
// sent, at once and deferred alike.
TEST_F(EnrolmentKeepsTheCode, ABlankCodeIsRefusedBeforeAnythingIsSaved) {
  start_server();
  const fs::path data = scratch_ / "data";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"enroll", "  ", "--server", server_->url(), "--watch", path_to_text(scratch_.path())},
        std::vector<std::string>{"enroll", "\t", "--defer", "--server", server_->url()}}) {
    auto refused = cli(args, data);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_EQ(refused.err, "error: the enrolment code is empty\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(data / "config.json"));
    EXPECT_FALSE(fs::exists(data / "pending-enrolment.json"));
  }
  EXPECT_EQ(enrol_requests(), 0u);
}

// Exchanges killed while they wait for the server's answer: each leaves the
// room it set aside, the next one removes it before it takes its own, and
// the agent's start removes what the last one left.
TEST_F(EnrolmentKeepsTheCode, KilledExchangesLeaveNoLastingReserves) {
  testing::FakeServer server;
  server.add_enrolment_code("NOW", "tok", {{"name", "HPLC 1"}});
  auto never = testing::ScriptedAnswer::json(200, R"({"token":"late"})");
  never.delay = std::chrono::minutes(10);
  never.times = 3;
  server.script("POST", "/api/instrument/enroll", never);
  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/instrument/enroll" ? 1 : 0;
    return n;
  };
  const fs::path data = scratch_ / "data";
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AgentProcess waiting({"enroll", "LATE", "--server", server.base_url(), "--data-dir", path_to_text(data)}, env(),
                         scratch_ / ("enroll-" + std::to_string(round) + ".out"));
    ASSERT_TRUE(waiting.started());
    ASSERT_TRUE(testing::eventually([&] { return asked() == round; }, kBound)) << waiting.output();
    // Its own room for both files, and nothing of the rounds before.
    EXPECT_EQ(reserves_in(data), 2u);
    waiting.kill();
    EXPECT_EQ(reserves_in(data), 2u);
  }

  auto run = cli({"run"}, data);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(reserves_in(data), 0u);

  auto now = cli({"enroll", "NOW", "--server", server.base_url()}, data);
  EXPECT_EQ(now.exit_code, 0) << now.err;
  EXPECT_EQ(now.out, "Enrolled as HPLC 1.\nNext: vestrana-instrument watch add <export folder>\n");
  expect_nothing_left(data);
}

}  // namespace
}  // namespace vi::e2e
