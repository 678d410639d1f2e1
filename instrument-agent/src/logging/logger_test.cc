/*
 * Tests Logger directly through a fixture whose clock and standard-error capture the test controls
 * under one mutex. This keeps process-wide set-up out of the tests. They cover the line format in
 * files and on the console, colour choice from NO_COLOR, and the filter from the environment
 * value. They also cover day switching and pruning as the clock moves, recovery once a blocked log
 * folder is freed, and lines kept whole under concurrent writers.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The 250 µs past the given hour appears as .000250 in every expected timestamp.
SystemTime at(year_month_day day, hours h = 12h) { return sys_days{day} + h + 30min + 15s + 250us; }

// A logger writing into a temporary folder, with a clock the test sets and
// standard error captured.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither data nor logs exists yet, so the logger must create both levels itself.
    folder_ = root_ / "data" / "logs";
    now_ = at(2025y / March / 1);
  }

  Logger make(LoggerOptions options = {}) {
    if (options.log_folder.empty()) options.log_folder = folder_;
    // Both callbacks lock mutex_ because the logger may call them from several threads while
    // set_now changes now_.
    options.clock = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    options.stderr_writer = [this](std::string_view s) {
      std::lock_guard lock(mutex_);
      stderr_ += s;
    };
    return Logger(std::move(options));
  }
  void set_now(SystemTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  std::string log(const std::string& date) { return testing::read_bytes(folder_ / ("agent-" + date + ".log")); }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }
  static void info(Logger& logger, std::string_view message, std::vector<Field> fields = {}) {
    logger.event(Level::Info, kAgent, message, fields);
  }

  testing::TempDir tmp_{"vi-log-test"};
  fs::path root_ = tmp_.path();
  fs::path folder_;
  std::mutex mutex_;
  SystemTime now_;
  std::string stderr_;
};

TEST_F(LoggerTest, CreatesAMissingFolderAndAppendsFilteredLines) {
  Logger logger = make();
  EXPECT_FALSE(fs::exists(folder_));  // nothing happens before the first event
  info(logger, "agent starting", {text("instrument", "Lab 1")});
  // Debug is below the default Info filter, so "hidden" must not reach the file.
  logger.event(Level::Debug, kAgent, "hidden", std::vector<Field>{});
  logger.event(Level::Warn, kUpload, "slow", {display("attempt", "3")});
  EXPECT_EQ(log("2025-03-01"),
            "2025-03-01T12:30:15.000250Z  INFO agent starting instrument=\"Lab 1\"\n"
            "2025-03-01T12:30:15.000250Z  WARN slow attempt=3\n");
  EXPECT_EQ(stderr_, "");  // no console output asked for

  // a second process appends to the same file
  Logger other = make();
  // The second Logger appends to the existing day's file rather than truncating it. rfind("2025")
  // lands on the last line's timestamp, since nothing after it contains "2025".
  info(other, "again");
  EXPECT_EQ(log("2025-03-01").substr(log("2025-03-01").rfind("2025")), "2025-03-01T12:30:15.000250Z  INFO again\n");
}

TEST_F(LoggerTest, ConsoleGetsTheSameLinesWithOrWithoutColour) {
  Logger plain = make({.console = true, .colour = false});
  info(plain, "m", {text("k", "v")});
  EXPECT_EQ(stderr_, "2025-03-01T12:30:15.000250Z  INFO m k=\"v\"\n");
  stderr_.clear();
  Logger coloured = make({.console = true, .colour = true});
  info(coloured, "m");
  // With colour, the timestamp and the level are each wrapped in an escape sequence and a reset,
  // while the message stays plain.
  EXPECT_EQ(stderr_, "\x1b[2m2025-03-01T12:30:15.000250Z\x1b[0m \x1b[32m INFO\x1b[0m m\n");
  // files never hold colour
  EXPECT_EQ(log("2025-03-01"), "2025-03-01T12:30:15.000250Z  INFO m k=\"v\"\n2025-03-01T12:30:15.000250Z  INFO m\n");
}

TEST(NoColor, OnlyANonEmptyValidValueTurnsColoursOff) {
  using S = platform::NativeString;
  EXPECT_TRUE(colours_wanted(std::nullopt));
  EXPECT_TRUE(colours_wanted(S()));
  // Any non-empty value turns colour off, even "false"; only an unset or empty NO_COLOR keeps it.
  EXPECT_FALSE(colours_wanted(S{'1'}));
  EXPECT_FALSE(colours_wanted(S{'f', 'a', 'l', 's', 'e'}));
}

TEST(FilterFromEnv, NativeValues) {
  using S = platform::NativeString;
  EXPECT_TRUE(filter_from_env(S{'d', 'e', 'b', 'u', 'g'}).enabled(Level::Debug, kAgent));
  // Unset falls back to Info, so Debug is off for the agent target while Info is on.
  EXPECT_FALSE(filter_from_env(std::nullopt).enabled(Level::Debug, kAgent));
  EXPECT_TRUE(filter_from_env(std::nullopt).enabled(Level::Info, kAgent));
}

TEST_F(LoggerTest, ADateChangeOpensTheNextDaysFileAndPrunes) {
  fs::create_directories(folder_);
  // 40 older daily files and some others
  for (int i = 0; i < 40; ++i) {
    // The loop covers January 1 to February 9, with i from 0 to 39.
    auto day = year_month_day{sys_days{2025y / January / 1} + days{i}};
    ASSERT_TRUE(platform::write_atomic(folder_ / ("agent-" + format_date(sys_days{day}) + ".log"), "old\n"));
  }
  for (const char* other : {"notes.txt", "agent-2024-01-01.txt", "agent.log"}) {
    ASSERT_TRUE(platform::write_atomic(folder_ / other, "keep"));
  }
  // The clock reads 23:30 on March 1, so one hour later it is past midnight UTC.
  set_now(at(2025y / March / 1, 23h));
  Logger logger = make();
  info(logger, "first");

  // names() is a sorted set of zero-padded dates, so front() is the oldest daily file and back()
  // the newest.
  auto daily = [&] {
    std::vector<std::string> out;
    for (const auto& n : names()) {
      if (n.starts_with("agent-") && n.ends_with(".log")) out.push_back(n);
    }
    return out;
  };
  auto kept = daily();
  ASSERT_EQ(kept.size(), 30u);
  // today's and the 29 newest: January 12 onwards (January 1 + 11 days)
  EXPECT_EQ(kept.front(), "agent-2025-01-12.log");
  EXPECT_EQ(kept.back(), "agent-2025-03-01.log");
  EXPECT_TRUE(names().contains("notes.txt"));
  EXPECT_TRUE(names().contains("agent-2024-01-01.txt"));
  EXPECT_TRUE(names().contains("agent.log"));

  // after midnight UTC the next event goes to the new day's file; the folder is pruned again
  set_now(at(2025y / March / 2, 0h));
  // March 2's file makes 31 daily files, so pruning drops January 12.
  info(logger, "second");
  EXPECT_EQ(log("2025-03-01"), "2025-03-01T23:30:15.000250Z  INFO first\n");
  EXPECT_EQ(log("2025-03-02"), "2025-03-02T00:30:15.000250Z  INFO second\n");
  kept = daily();
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front(), "agent-2025-01-13.log");

  // a clock set back goes back to that day's file
  set_now(at(2025y / March / 1, 23h));
  info(logger, "third");
  EXPECT_EQ(log("2025-03-01"), "2025-03-01T23:30:15.000250Z  INFO first\n2025-03-01T23:30:15.000250Z  INFO third\n");
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedCostsTheEventAndIsRetried) {
  ASSERT_TRUE(platform::create_directories(folder_.parent_path()));
  // A regular file at the log folder's path blocks creating the folder, so every write fails.
  ASSERT_TRUE(platform::write_atomic(folder_, "a file where the folder should be"));
  Logger logger = make();
  info(logger, "lost");
  info(logger, "lost too");
  // Each lost event adds exactly one report line.
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 2);
  EXPECT_TRUE(stderr_.starts_with("logging: could not write an event to the log file: ")) << stderr_;

  // Once the blocking file is gone, the next event is written. The earlier lost lines are not kept
  // for later.
  ASSERT_TRUE(platform::remove_file(folder_));
  info(logger, "kept");
  EXPECT_EQ(log("2025-03-01"), "2025-03-01T12:30:15.000250Z  INFO kept\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  Logger logger = make({.console = true, .colour = false});
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          info(logger, "line", {display("thread", std::to_string(t)), display("i", std::to_string(i))});
        }
      });
    }
  }
  for (const std::string& out : {log("2025-03-01"), stderr_}) {
    size_t count = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      std::string one = out.substr(pos, end - pos);
      // Interleaved writes would break this prefix or the count below. Six threads times 200 lines
      // must give 1200 whole lines in each output.
      EXPECT_TRUE(one.starts_with("2025-03-01T12:30:15.000250Z  INFO line thread=")) << one;
      ++count;
      pos = end + 1;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace
}  // namespace vi::log
