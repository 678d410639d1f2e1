// The enrolment exchange on a disk that runs out of space: the code is sent
// only once the room for the token and the settings is taken, and what the
// server answered is stored from that room, whatever else fills the disk
// meanwhile. Each case runs in a helper process of its own, since it changes
// what the process may write: a small tmpfs in a mount namespace of its own
// (as root), or a limit on the size of its files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/enrol.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/protect.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/token.h"
#include "testing/fake_server.h"
#include "testing/helper_process.h"
#include "testing/small_volume.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDataVar = "VI_ENROL_SPACE_DATA";
const std::string kEnroll = "/api/instrument/enroll";

// What a helper shares: the data folder, a key of its own, the server in the
// helper's process and the exchange's time-outs.
struct SpaceCase {
  // `volume`: the size of a tmpfs mounted on the data folder first, so that
  // the server's threads, started afterwards, see it too.
  explicit SpaceCase(std::optional<std::uint64_t> volume = std::nullopt) {
    const auto data_text = platform::env_text(kDataVar);
    EXPECT_TRUE(data_text) << "run by the enrolment space tests only";
    if (data_text) data = path_from_text(*data_text);
    if (volume) {
      auto mounted = testing::SmallVolume::mount(data, *volume);
      EXPECT_TRUE(mounted) << mounted.error().chain();
      if (mounted) small_volume.emplace(std::move(*mounted));
    }
    platform::set_protect_key_file(keys / "protect.key");
    server.emplace();
  }

  fs::path token_file() const { return token_path(data); }
  fs::path config_file() const { return config_path(data); }

  // The exchange failed before sending, with "write {target}" and the
  // system's `code`, and nothing of it is left.
  void expect_refused_before_sending(const Result<bool>& pending, const fs::path& target, int code) {
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message(), "write " + path_to_text(target)) << pending.error().chain();
    EXPECT_EQ(pending.error().find_os_code(), code) << pending.error().chain();
    EXPECT_EQ(server->request_count(), 0u);
    EXPECT_TRUE(fs::exists(pending_enrolment_path(data)));
    EXPECT_FALSE(fs::exists(token_file()));
    expect_nothing_left();
  }

  void expect_nothing_left() {
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = path_to_text(entry.path().filename());
      EXPECT_EQ(name.find(".reserve-"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp-write"), std::string::npos) << name;
    }
  }

  std::string token() {
    auto t = read_token(token_file());
    EXPECT_TRUE(t) << t.error().chain();
    return t && *t ? **t : "<none>";
  }
  std::string instrument_name() {
    auto config = load_config(config_file());
    EXPECT_TRUE(config) << config.error().chain();
    return config && config->instrument ? config->instrument->name.value_or("<no name>") : "<no instrument>";
  }

  // Runs `action` while the server handles the enrolment, before it answers.
  void while_answering(std::function<void()> action) {
    server->set_interceptor([action = std::move(action)](const httplib::Request& req, httplib::Response&) {
      if (req.path == kEnroll) action();
      return false;
    });
  }

  fs::path data;
  std::optional<testing::SmallVolume> small_volume;
  testing::TempDir keys{"vi-enrol-space-key"};
  std::optional<testing::FakeServer> server;
  EnrolTimeouts timeouts{5s, ApiTimeouts{20s, 1s, 20s}};
};

void run_in_helper(const std::string& name, const fs::path& data) {
  auto child = testing::run_helper_process(name, {{kDataVar, path_to_text(data)}});
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
}

// The start of the error of a store that failed after the server spent the
// code.
const std::string kSpent = "the enrolment code was used, but the token could not be stored (a new code is needed): ";

VI_HELPER_PROCESS(EnrolmentOnASmallVolume) {
  SpaceCase c(256 * 1024);
  ASSERT_TRUE(c.small_volume);
  // A long token, as a server may issue one: its room is taken beforehand too.
  const std::string long_token(60'000, 't');
  c.server->add_enrolment_code("GOOD", long_token, {{"name", "HPLC 1"}});
  ASSERT_TRUE(save_pending_enrolment(c.data, c.server->base_url(), "GOOD"));
  testing::Ballast ballast(c.data / "ballast");

  // A full disk: the code is not sent, and stays for the next try.
  ASSERT_TRUE(ballast.fill());
  c.expect_refused_before_sending(enrol_pending(c.data, c.timeouts), c.token_file(), ENOSPC);

  // Room when the exchange starts, none left when the server has answered:
  // both files are stored from the room taken before the code went out.
  ASSERT_TRUE(ballast.release(192 * 1024));
  c.while_answering([&] { EXPECT_TRUE(ballast.fill()); });
  auto pending = enrol_pending(c.data, c.timeouts);
  ASSERT_TRUE(pending) << pending.error().chain();
  EXPECT_TRUE(*pending);
  EXPECT_EQ(c.token(), long_token);
  EXPECT_EQ(c.instrument_name(), "HPLC 1");
  EXPECT_FALSE(fs::exists(pending_enrolment_path(c.data)));
  c.expect_nothing_left();

  // Settings larger than their room need more of the disk; when it has none
  // by then, the code is spent, and token.bin and config.json stay as they
  // were: the new token never stands beside the old settings.
  c.server->add_enrolment_code("LONG", "tok-2", {{"name", std::string(256 * 1024, 'n')}});
  ASSERT_TRUE(ballast.release(192 * 1024));
  auto longer = enrol(c.data, c.server->base_url(), "LONG", c.timeouts);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().chain(), kSpent + "write " + path_to_text(c.config_file()) +
                                        ": No space left on device (os error 28)");
  EXPECT_EQ(c.token(), long_token);
  EXPECT_EQ(c.instrument_name(), "HPLC 1");
  c.expect_nothing_left();
}

TEST(EnrolmentSpace, OnADiskThatFillsUpTheCodeIsNeverSpentWithoutAStoredToken) {
  if (auto why = testing::small_volume_unavailable()) GTEST_SKIP() << *why;
  testing::TempDir dir{"vi-enrol-space"};
  run_in_helper("EnrolmentOnASmallVolume", dir.path());
}

// Files limited in size fail for want of room as a full disk does, without
// privileges: the order holds for each file's room.
VI_HELPER_PROCESS(EnrolmentWithLimitedFiles) {
  SpaceCase c;
  c.server->add_enrolment_code("GOOD", "tok-1", {{"name", "HPLC 1"}});
  c.server->add_enrolment_code("LONG", "tok-2", {{"name", std::string(200 * 1024, 'n')}});
  ASSERT_TRUE(save_pending_enrolment(c.data, c.server->base_url(), "GOOD"));

  // No room for the token.
  ASSERT_TRUE(testing::limit_file_size(1024));
  c.expect_refused_before_sending(enrol_pending(c.data, c.timeouts), c.token_file(), EFBIG);

  // Room for the token, none for the settings as they are (many watches).
  ASSERT_TRUE(testing::limit_file_size(1024 * 1024));
  AgentConfig many;
  for (int i = 0; i < 1000; ++i) {
    WatchConfig watch;
    watch.folder = fs::path("/exports") / std::to_string(i);
    many.watches.push_back(std::move(watch));
  }
  ASSERT_TRUE(save_config(c.config_file(), many));
  const std::string settings_before = testing::read_bytes(c.config_file());
  ASSERT_GT(settings_before.size(), 64u * 1024);
  ASSERT_TRUE(testing::limit_file_size(128 * 1024));
  c.expect_refused_before_sending(enrol_pending(c.data, c.timeouts), c.config_file(), EFBIG);
  EXPECT_EQ(testing::read_bytes(c.config_file()), settings_before);

  // With settings that fit, the pending code goes through; an answer larger
  // than the room is written as far as the limit lets it, and fails whole:
  // the code is spent, the token as it was.
  ASSERT_TRUE(testing::limit_file_size(1024 * 1024));
  ASSERT_TRUE(save_config(c.config_file(), AgentConfig{}));
  ASSERT_TRUE(testing::limit_file_size(128 * 1024));
  auto pending = enrol_pending(c.data, c.timeouts);
  ASSERT_TRUE(pending) << pending.error().chain();
  EXPECT_EQ(c.token(), "tok-1");
  auto longer = enrol(c.data, c.server->base_url(), "LONG", c.timeouts);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().chain(), kSpent + "write " + path_to_text(c.config_file()) +
                                        ": File too large (os error 27)");
  EXPECT_EQ(c.token(), "tok-1");
  EXPECT_EQ(c.instrument_name(), "HPLC 1");
  c.expect_nothing_left();
}

TEST(EnrolmentSpace, NoCodeIsSentWithoutRoomForBothFiles) {
  testing::TempDir dir{"vi-enrol-limited"};
  run_in_helper("EnrolmentWithLimitedFiles", dir.path());
}

}  // namespace
}  // namespace vi
