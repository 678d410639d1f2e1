#include "settings/status_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "api/normalize.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

class StatusFileTest : public ::testing::Test {
 protected:
  std::string read_status() { return testing::read_bytes(dir_ / "status.json"); }

  testing::TempDir tmp_{"vi-status"};
  std::filesystem::path dir_ = tmp_.path();
};

SystemTime at_12_34_56_999() {
  using namespace std::chrono;
  return sys_days(year(2026) / 12 / 14) + hours(12) + minutes(34) + seconds(56) + milliseconds(999);
}

HeartbeatBody idle_body() {
  HeartbeatBody b;
  b.agent_version = "0.1.0";
  b.hostname = "lab-pc";
  b.os = "windows-x86";
  return b;
}

TEST(HeartbeatBody, CompactFormWithEveryOptionalAbsent) {
  EXPECT_EQ(heartbeat_body_text(idle_body()),
            R"({"agentVersion":"0.1.0","hostname":"lab-pc","queueLength":0,"queueBytes":0,"lastError":null,)"
            R"("pausedReason":null,"os":"windows-x86","failedCount":0,"uploading":null,"lastUploadAt":null,)"
            R"("paused":false,"watching":[]})");
}

TEST(HeartbeatBody, CompactFormWithEverything) {
  HeartbeatBody b = idle_body();
  b.queue_length = 3;
  b.queue_bytes = 18446744073709551615u;
  b.last_error = "upload: \"x\"\n\xC3\xA9\x01";
  b.paused_reason = "quota";
  b.failed_count = 2;
  b.uploading = UploadProgress{"a/b.raw", 10, 20};
  b.last_upload_at = "2026-12-14T12:00:00.123Z";
  b.paused = true;
  b.watching = {{"C:\\Data", "events", true}, {"\\\\srv\\share", "poll", false}};
  EXPECT_EQ(heartbeat_body_text(b),
            R"({"agentVersion":"0.1.0","hostname":"lab-pc","queueLength":3,"queueBytes":18446744073709551615,)"
            R"("lastError":"upload: \"x\"\n)" "\xC3\xA9" R"(\u0001","pausedReason":"quota","os":"windows-x86",)"
            R"("failedCount":2,"uploading":{"path":"a/b.raw","sent":10,"size":20},)"
            R"("lastUploadAt":"2026-12-14T12:00:00.123Z","paused":true,"watching":[)"
            R"({"folder":"C:\\Data","mode":"events","reachable":true},)"
            R"({"folder":"\\\\srv\\share","mode":"poll","reachable":false}]})");
}

TEST_F(StatusFileTest, IdleStatusAfterAFailedHeartbeat) {
  ASSERT_TRUE(write_status_file(dir_, HeartbeatOutcome{false, "heartbeat: HTTP 503"}, AgentStatus{}, idle_body(),
                                at_12_34_56_999()));
  EXPECT_EQ(read_status(), R"({
  "at": "2026-12-14T12:34:56Z",
  "agentVersion": "0.1.0",
  "heartbeatOk": false,
  "heartbeatError": "heartbeat: HTTP 503",
  "status": {
    "uploading": null,
    "pausedReason": null,
    "revoked": null,
    "lastError": null,
    "watching": []
  },
  "heartbeat": {
    "agentVersion": "0.1.0",
    "hostname": "lab-pc",
    "queueLength": 0,
    "queueBytes": 0,
    "lastError": null,
    "pausedReason": null,
    "os": "windows-x86",
    "failedCount": 0,
    "uploading": null,
    "lastUploadAt": null,
    "paused": false,
    "watching": []
  }
})");
}

TEST_F(StatusFileTest, BusyStatusAfterASuccessfulHeartbeat) {
  AgentStatus s;
  s.uploading = UploadProgress{"run/1.raw", 0, 5};
  s.paused_reason = "paused";
  s.revoked = "token revoked";
  s.last_error = truncate_message(std::string(600, 'e'));
  s.watching = {{"/data", "poll", true}};
  HeartbeatBody b = idle_body();
  b.uploading = s.uploading;
  b.paused_reason = s.paused_reason;
  b.paused = true;
  b.last_error = s.last_error;
  b.watching = s.watching;
  ASSERT_TRUE(write_status_file(dir_, HeartbeatOutcome{true, std::nullopt}, s, b, at_12_34_56_999()));
  const std::string cut = std::string(499, 'e') + "\xE2\x80\xA6";
  EXPECT_EQ(read_status(), R"({
  "at": "2026-12-14T12:34:56Z",
  "agentVersion": "0.1.0",
  "heartbeatOk": true,
  "heartbeatError": null,
  "status": {
    "uploading": {
      "path": "run/1.raw",
      "sent": 0,
      "size": 5
    },
    "pausedReason": "paused",
    "revoked": "token revoked",
    "lastError": ")" + cut + R"(",
    "watching": [
      {
        "folder": "/data",
        "mode": "poll",
        "reachable": true
      }
    ]
  },
  "heartbeat": {
    "agentVersion": "0.1.0",
    "hostname": "lab-pc",
    "queueLength": 0,
    "queueBytes": 0,
    "lastError": ")" + cut + R"(",
    "pausedReason": "paused",
    "os": "windows-x86",
    "failedCount": 0,
    "uploading": {
      "path": "run/1.raw",
      "sent": 0,
      "size": 5
    },
    "lastUploadAt": null,
    "paused": true,
    "watching": [
      {
        "folder": "/data",
        "mode": "poll",
        "reachable": true
      }
    ]
  }
})");
}

TEST_F(StatusFileTest, UnwritableFolderKeepsTheOldFileAndNamesIt) {
  ASSERT_TRUE(
      write_status_file(dir_, HeartbeatOutcome{true, std::nullopt}, AgentStatus{}, idle_body(), at_12_34_56_999()));
  std::string before = read_status();
  const std::filesystem::path missing = dir_ / "missing" / "deeper";
  auto written = write_status_file(missing, HeartbeatOutcome{false, "x"}, AgentStatus{}, idle_body());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write " + path_to_text(missing / "status.json"));
  EXPECT_TRUE(written.error().find_os_code()) << written.error().chain();
  EXPECT_EQ(read_status(), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace vi
