// A folder or a FIFO where one of the agent's own files belongs (agent.lock,
// config.json, token.bin, the pending enrolment, status.json, the queue
// database and its journals, a daily log file, their temporary siblings, the
// Linux key file): every command that meets it ends at once, with an error
// that names the file, instead of waiting forever in an open (a FIFO: the
// agent could not even be stopped, since a Ctrl+C only asks it to) or
// failing with a puzzling message (a folder). Windows has no FIFOs in a
// folder: there the folder rows run.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "platform/protect.h"
#include "program.h"
#include "settings/token.h"
#include "testing/eventually.h"
#include "testing/special_file.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NotAFile;

// A command that does not wait ends within a second; Wine and a loaded
// machine take longer.
constexpr auto kBound = std::chrono::milliseconds(60s);

// What the data folder holds besides the thing in a file's place.
enum class Setup {
  Empty,
  // token.bin, protected with the test's key file.
  Enrolled,
  // A pending enrolment that cannot be read as one: the agent logs its
  // failure at once (the first event it writes to its log file).
  DamagedPendingEnrolment,
};

struct Row {
  const char* name;
  const char* file;  // in the data folder; "" for the key file
  Setup setup;
  std::vector<std::string> command;
  int exit_code;
  // What the output says right after the file's path: "" to ask for the
  // path alone, none to ask for nothing (the command shows what it can).
  std::optional<std::string> after_path;
  // The output says "not a regular file" somewhere.
  bool refused = true;
};

const std::string kRefused = ": not a regular file";

const Row kRows[] = {
    {"AgentLock", "agent.lock", Setup::Empty, {"run"}, 1, kRefused},
    {"Settings", "config.json", Setup::Empty, {"watch", "list"}, 1, kRefused},
    {"SettingsTemporary", "config.tmp-write", Setup::Empty, {"watch", "add", "EXPORTS"}, 1, kRefused},
    {"Token", "token.bin", Setup::Empty, {"run"}, 1, kRefused},
    // The agent logs the failed exchange (naming the file) and goes on
    // without a token.
    {"PendingEnrolment", "pending-enrolment.json", Setup::Empty, {"run"}, 1, "", false},
    {"PendingEnrolmentTemporary",
     "pending-enrolment.tmp-write",
     Setup::Empty,
     {"enroll", "CODE-1", "--defer", "--server", "http://127.0.0.1:1"},
     1,
     kRefused},
    // `status` shows what it can read.
    {"StatusFile", "status.json", Setup::Empty, {"status"}, 0, std::nullopt, false},
    {"Queue", "queue.sqlite", Setup::Empty, {"queue", "list"}, 1, kRefused},
    {"QueueLog", "queue.sqlite-wal", Setup::Empty, {"queue", "list"}, 1, kRefused},
    {"QueueSharedMemory", "queue.sqlite-shm", Setup::Empty, {"queue", "list"}, 1, kRefused},
    {"QueueJournal", "queue.sqlite-journal", Setup::Empty, {"queue", "list"}, 1, kRefused},
    // The facility reports the lost event on standard error and the agent
    // goes on (to end without a token).
    {"LogFile", "logs/agent-TODAY.log", Setup::DamagedPendingEnrolment, {"run"}, 1, kRefused},
    // The token cannot be unprotected with the key file, which is named.
    {"KeyFile", "", Setup::Enrolled, {"run"}, 1, ""},
};

class NotAFileInTheDataFolder : public ::testing::TestWithParam<std::tuple<Row, NotAFile>> {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const { return {{kTestKeyFileVar, path_to_text(key_)}}; }

  // Writes token.bin as `enroll` does, under the test's key file.
  void enrol() {
    const std::optional<fs::path> saved = platform::protect_key_file();
    platform::set_protect_key_file(key_);
    auto written = write_token(token_path(data_), "token-1");
    platform::set_protect_key_file(saved.value_or(fs::path()));
    ASSERT_TRUE(written) << written.error().chain();
  }

  testing::TempDir scratch_{"vi-e2e-not-a-file"};
  fs::path data_ = scratch_ / "data";
  fs::path key_ = scratch_ / "key" / "protect.key";
};

TEST_P(NotAFileInTheDataFolder, EndsTheCommandAtOnceNamingTheFile) {
  const auto& [row, kind] = GetParam();
  const bool key_file = std::string_view(row.file).empty();
  if (key_file && !platform::protect_key_file()) GTEST_SKIP() << "the operating system keeps the keys";
  fs::create_directories(data_ / "logs");
  fs::create_directories(key_.parent_path());
  if (row.setup == Setup::Enrolled) {
    ASSERT_NO_FATAL_FAILURE(enrol());
  }
  if (row.setup == Setup::DamagedPendingEnrolment) testing::write_bytes(data_ / "pending-enrolment.json", "{");

  // The log file of the day the agent runs: today's, or tomorrow's should
  // midnight pass meanwhile.
  std::vector<fs::path> places;
  if (key_file) {
    fs::remove(key_);  // the key that protected the token, gone
    places.push_back(key_);
  } else if (std::string(row.file).starts_with("logs/")) {
    const auto now = std::chrono::system_clock::now();
    for (auto day : {now, now + std::chrono::hours(24)}) {
      places.push_back(data_ / "logs" / ("agent-" + format_date(day) + ".log"));
    }
  } else {
    places.push_back(data_ / path_from_text(row.file));
  }
  for (const fs::path& place : places) {
    if (auto why = testing::make_not_a_file(place, kind)) GTEST_SKIP() << *why;
  }

  std::vector<std::string> args;
  for (const std::string& arg : row.command) {
    if (arg == "EXPORTS") {
      fs::create_directories(scratch_ / "exports");
      args.push_back(path_to_text(scratch_ / "exports"));
    } else {
      args.push_back(arg);
    }
  }
  args.insert(args.end(), {"--data-dir", path_to_text(data_)});
  AgentProcess program(args, env(), scratch_ / "output");
  ASSERT_TRUE(program.started());
  if (!testing::eventually([&] { return !program.running(); }, kBound)) {
    program.kill();
    FAIL() << "still running after " << std::chrono::duration<double>(kBound).count() << " s:\n" << program.output();
  }
  const std::string output = program.output();
  EXPECT_EQ(program.ended_with(), row.exit_code) << output;
  // An entry of the data folder that is not of its kind is refused when the
  // data folder is taken, before anything else.
  bool taken_refusal = false;
  for (const fs::path& place : places) {
    const std::string rel = path_to_text(place.lexically_relative(data_));
    taken_refusal = taken_refusal || output.find("data folder " + path_to_text(data_) + " holds " + rel + ", which ") !=
                                         std::string::npos;
  }
  if (row.after_path) {
    bool named = taken_refusal;
    for (const fs::path& place : places) {
      named = named || output.find(path_to_text(place) + *row.after_path) != std::string::npos;
    }
    EXPECT_TRUE(named) << "expected " << path_to_text(places.front()) << *row.after_path << " in:\n" << output;
  }
  if (row.refused) {
    EXPECT_TRUE(taken_refusal || output.find(kRefused) != std::string::npos) << output;
  }
  // Left as it was found.
  const fs::file_type type = kind == NotAFile::Folder ? fs::file_type::directory : fs::file_type::fifo;
  for (const fs::path& place : places) EXPECT_EQ(fs::symlink_status(place).type(), type);
}

INSTANTIATE_TEST_SUITE_P(OwnFiles, NotAFileInTheDataFolder,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(NotAFile::Folder, NotAFile::Fifo)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(testing::name_of(std::get<1>(info.param)));
                         });

}  // namespace
}  // namespace vi::e2e
