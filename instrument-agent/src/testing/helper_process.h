// Second processes for the unit tests. A test that needs another process (one
// that holds a lock or a file open for writing, one that gives up root to act
// as another account, one that takes a signal) starts this test program again
// as a helper process: its main runs the named entry in place of the tests.
// Under Wine the helper is a Windows process started by the Windows test
// program, as the agent's own children are.
//
//   VI_HELPER_PROCESS(LockHolder) {
//     const auto folder = platform::env_text("VI_LOCK_HOLDER_FOLDER");
//     ASSERT_TRUE(folder);
//     ...
//   }
//   auto child = testing::spawn_helper_process("LockHolder", {{"VI_LOCK_HOLDER_FOLDER", ...}});
//
// An entry takes no arguments: its test passes what it needs in environment
// variables. It may use gtest's assertions as a test does; a failure is
// printed to the helper's standard output and makes it exit with 1, and an
// entry that returns without one exits with 0. An entry is registered at
// start-up, from the file that defines it, so an entry in src/testing/ is
// there whenever a test uses the code of its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace vi::testing {

using HelperEntry = void (*)();
using HelperEnv = std::vector<std::pair<std::string, std::string>>;

// Registers `entry` under `name` (unique); true, for a static to hold.
bool register_helper_process(std::string_view name, HelperEntry entry);

// Defines and registers the entry `name`; its body follows as a function's.
#define VI_HELPER_PROCESS(name)                                                 \
  static void vi_helper_process_##name();                                       \
  [[maybe_unused]] static const bool vi_helper_process_registered_##name =      \
      ::vi::testing::register_helper_process(#name, &vi_helper_process_##name); \
  static void vi_helper_process_##name()

// For the test program's main, after gtest has taken its flags: when the
// command line names a helper ("--helper-process=NAME"), runs it and gives
// the exit code; none when the program is to run its tests.
std::optional<int> run_helper_process_if_asked(int argc, char** argv);

// Starts this test program as the helper `name`, with `env` added to this
// process's environment: output to this process's (or to the file `output`),
// or run to its end with its output captured.
Result<platform::ChildProcess> spawn_helper_process(std::string_view name, const HelperEnv& env);
Result<platform::ChildProcess> spawn_helper_process(std::string_view name, const HelperEnv& env,
                                                    const std::filesystem::path& output);
Result<platform::ProcessOutput> run_helper_process(std::string_view name, const HelperEnv& env);

}  // namespace vi::testing
