#include "testing/writer_process.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace vi::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileVar = "VI_WRITER_FILE";
constexpr const char* kControlVar = "VI_WRITER_CONTROL";
constexpr auto kBound = std::chrono::seconds(120);

// Waits for `path` to exist, up to the bound; false when the bound passed.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

WriterProcess::WriterProcess(const fs::path& file, const fs::path& control) : control_(control) {
  auto exe = platform::current_executable();
  if (!exe) return;
  auto child = platform::spawn_process(
      *exe,
      {"--gtest_filter=WriterProcessChild.DISABLED_Run", "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
      {{kFileVar, path_to_text(file)}, {kControlVar, path_to_text(control)}});
  if (!child) return;
  child_.emplace(std::move(*child));
  holding_ = wait_for_file(control / "holding");
}

WriterProcess::~WriterProcess() { release(); }

bool WriterProcess::release() {
  if (released_ || !child_) return false;
  released_ = true;
  write_bytes(control_ / "release", "");
  auto code = child_->wait();
  return code && *code == 0;
}

bool run_writer_child() {
  const auto file = platform::env_text(kFileVar);
  const auto control = platform::env_text(kControlVar);
  if (!file || !control) return false;
  // Opened for appending and left untouched: its size and time stay.
  std::ofstream out(path_from_text(*file), std::ios::binary | std::ios::app);
  if (!out.is_open()) return false;
  write_bytes(path_from_text(*control) / "holding", "");
  return wait_for_file(path_from_text(*control) / "release");
}

}  // namespace vi::testing
