#include "testing/writer_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "platform/append_file.h"
#include "platform/env.h"
#include "testing/eventually.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"

namespace vi::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileVar = "VI_WRITER_FILE";
constexpr const char* kControlVar = "VI_WRITER_CONTROL";
constexpr auto kBound = std::chrono::seconds(120);

// Waits for `path` to exist, up to the bound; false when the bound passed.
bool wait_for_file(const fs::path& path) {
  return eventually(
      [&] {
        std::error_code ec;
        return fs::exists(path, ec);
      },
      kBound);
}

// The writer's side, in the second process: fails when it could not open
// the file or was never released.
VI_HELPER_PROCESS(WriterProcess) {
  const auto file = platform::env_text(kFileVar);
  const auto control = platform::env_text(kControlVar);
  ASSERT_TRUE(file && control) << "run by WriterProcess only";
  // Opened for appending and left untouched: its size and time stay.
  auto out = platform::AppendFile::open(path_from_text(*file));
  ASSERT_TRUE(out) << "cannot open " << *file << ": " << out.error().message();
  write_bytes(path_from_text(*control) / "holding", "");
  ASSERT_TRUE(wait_for_file(path_from_text(*control) / "release")) << "never released";
}

}  // namespace

WriterProcess::WriterProcess(const fs::path& file, const fs::path& control) : control_(control) {
  auto child =
      spawn_helper_process("WriterProcess", {{kFileVar, path_to_text(file)}, {kControlVar, path_to_text(control)}});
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

}  // namespace vi::testing
