/*
 * Runs init_logging end to end in child processes, because set-up is once per process. Each run
 * sets VESTRANA_INSTRUMENT_LOG to a filter and gives the child its own folder. The child logs
 * fixed events, and the parent reads back the messages from the daily files. The runs show the
 * fallback to info, per-target directives, events dropped before set-up, and a later set-up being
 * ignored.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::log {
namespace {

namespace fs = std::filesystem;

// init_logging sets up the whole process once, so it runs in a child process:
// this test program itself, run as the helper process below.
constexpr const char* kChildFolder = "VI_LOG_CHILD_FOLDER";

VI_HELPER_PROCESS(InitLoggingProcess) {
  const char* folder = std::getenv(kChildFolder);
  ASSERT_TRUE(folder) << "run by the set-up tests only";
  // This is logged before init_logging, so it is absent even in the run whose filter lets agent
  // debug events through.
  debug(kAgent, "dropped before set-up");
  init_logging(fs::u8path(folder), false);
  init_logging(fs::u8path(folder) / "second", false);  // the first set-up stays
  debug(kAgent, "agent detail", {display("n", "1")});
  info(kUpload, "uploaded", {text("file", "a \"b\".csv")});
  warn(kServicePlatform, "slow");
  debug("elsewhere", "other detail");
}

class InitLoggingTest : public ::testing::Test {
 protected:

  // The messages that a child with this filter wrote, in order.
  std::vector<std::string> run_child(const std::string& filter) {
    // Each run's folder is named after the filter up to its first '=', ':', ',' or space ("not",
    // "instrument_agent", "warn"), so the three runs read separate folders.
    fs::path folder = dir_ / filter.substr(0, filter.find_first_of("=:, "));
    auto child = testing::spawn_helper_process("InitLoggingProcess",
                                               {{kChildFolder, folder.string()}, {"VESTRANA_INSTRUMENT_LOG", filter}});
    EXPECT_TRUE(child);
    if (!child) return {};
    EXPECT_EQ(child->wait().value_or(-1), 0);
    EXPECT_FALSE(fs::exists(folder / "second"));
    std::vector<std::string> messages;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.starts_with("agent-") && name.ends_with(".log")) << name;
      const std::string content = testing::read_bytes(entry.path());
      size_t pos = 0;
      while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) break;
        // after "{time} {level} "
        messages.push_back(content.substr(pos + 34, end - pos - 34));
        pos = end + 1;
      }
    }
    return messages;
  }

  testing::TempDir tmp_{"vi-init-log-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(InitLoggingTest, FilterFromTheEnvironmentAndFirstSetUpWins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(run_child("not a filter"), (V{"uploaded file=\"a \\\"b\\\".csv\"", "slow"}));
  EXPECT_EQ(run_child("instrument_agent=debug"),
            (V{"agent detail n=1", "uploaded file=\"a \\\"b\\\".csv\"", "slow"}));
  EXPECT_EQ(run_child("warn,elsewhere=debug"), (V{"slow", "other detail"}));
}

}  // namespace
}  // namespace vi::log
