// What a child process inherits of the program that starts it: its standard
// streams, and nothing else. A file that the parent holds open for writing
// when it starts the child must not stay open in the child once the parent
// lets go: an agent started so held another program's file open for its whole
// life, and the file then looked as if it were still being written.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/lock_probe.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kControlVar = "VI_INHERITING_CHILD_CONTROL";
constexpr auto kBound = 120s;

// The child: on Linux lists the files it holds into <control>/held, then says
// <control>/ready and lives until <control>/release appears.
VI_HELPER_PROCESS(InheritingChild) {
  const auto control = env_text(kControlVar);
  ASSERT_TRUE(control) << "run by the inheritance tests only";
  const fs::path dir = path_from_text(*control);
  std::string held;
  if (!host_is_windows()) {
    // A descriptor may close between the listing and the look at it (the
    // listing's own does): only the listing must not fail.
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code gone;
      held += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), gone).string() + "\n";
    }
    ASSERT_FALSE(ec) << "list /proc/self/fd: " << ec.message();
  }
  testing::write_bytes(dir / "held", held);
  testing::write_bytes(dir / "ready", "");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "release"); }, 300s));
}

enum class Launcher { Spawn, SpawnWithOutput, Run };

class ChildInheritance : public ::testing::TestWithParam<Launcher> {
 protected:
  testing::TempDir tmp_{"vi-inheritance"};
};

TEST_P(ChildInheritance, HoldsNoFileThatItsParentHadOpen) {
  const fs::path control = tmp_ / "control";
  fs::create_directories(control);
  const fs::path file = tmp_ / "result.csv";
  // Opened as a library opens a file: std::fstream sets no close-on-exec on
  // Linux and makes an inheritable handle on Windows. Only the launcher can
  // keep it from the child.
  std::optional<std::ofstream> writer(std::in_place, file, std::ios::binary);
  ASSERT_TRUE(writer->is_open());
  *writer << "sample,value" << std::flush;

  const testing::HelperEnv env{{kControlVar, path_to_text(control)}};
  std::optional<ChildProcess> child;
  std::optional<Result<ProcessOutput>> ran;
  std::thread runner;
  switch (GetParam()) {
    case Launcher::Spawn: {
      auto started = testing::spawn_helper_process("InheritingChild", env);
      ASSERT_TRUE(started) << started.error().chain();
      child.emplace(std::move(*started));
      break;
    }
    case Launcher::SpawnWithOutput: {
      auto started = testing::spawn_helper_process("InheritingChild", env, tmp_ / "child.out");
      ASSERT_TRUE(started) << started.error().chain();
      child.emplace(std::move(*started));
      break;
    }
    case Launcher::Run:
      runner = std::thread([&] { ran = testing::run_helper_process("InheritingChild", env); });
      break;
  }
  const bool ready = testing::eventually([&] { return fs::exists(control / "ready"); }, kBound);
  writer.reset();  // the parent lets go while the child lives

  if (ready) {
    const std::string held = testing::read_bytes(control / "held");
    // Nobody has it open for writing now: Windows lets it be opened with read
    // sharing alone, Linux grants a read lease.
    auto opened = InputFile::open(file);
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) {
      EXPECT_FALSE(is_being_written(*opened)) << "the child holds it:\n" << held;
    }
    EXPECT_EQ(held.find(path_to_text(file)), std::string::npos) << held;
  }
  testing::write_bytes(control / "release", "");
  if (child) {
    auto code = child->wait();
    EXPECT_TRUE(code && *code == 0);
  }
  if (runner.joinable()) runner.join();
  if (ran) {
    ASSERT_TRUE(*ran) << (*ran).error().chain();
    EXPECT_EQ((*ran)->exit_code, 0) << (*ran)->out << (*ran)->err;
  }
  EXPECT_TRUE(ready) << "the child did not start";
}

// Writes one line to each standard stream.
VI_HELPER_PROCESS(StreamSpeaker) {
  ASSERT_TRUE(write_stdout("said on standard output\n"));
  write_stderr("said on standard error\n");
}

// Starts StreamSpeaker with spawn_process, which hands it this process's
// standard streams, and waits for it.
VI_HELPER_PROCESS(StreamRelay) {
  auto speaker = testing::spawn_helper_process("StreamSpeaker", {});
  ASSERT_TRUE(speaker) << speaker.error().chain();
  auto code = speaker->wait();
  ASSERT_TRUE(code) << code.error().chain();
  EXPECT_EQ(*code, 0);
}

// A helper's failures reach its parent's output only so: a child that wrote
// into nothing hid every assertion it failed.
TEST(ChildStreams, ASpawnedChildWritesToItsParentsStandardStreams) {
  auto ran = testing::run_helper_process("StreamRelay", {});
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("said on standard output"), std::string::npos) << ran->out;
  EXPECT_NE(ran->err.find("said on standard error"), std::string::npos) << ran->err;
}

INSTANTIATE_TEST_SUITE_P(Launchers, ChildInheritance,
                         ::testing::Values(Launcher::Spawn, Launcher::SpawnWithOutput, Launcher::Run),
                         [](const auto& info) {
                           switch (info.param) {
                             case Launcher::Spawn: return "spawn_process";
                             case Launcher::SpawnWithOutput: return "spawn_process_to_a_file";
                             case Launcher::Run: return "run_process";
                           }
                           return "?";
                         });

}  // namespace
}  // namespace vi::platform
