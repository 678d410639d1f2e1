// A second process that holds a file open for writing until it is told to
// let go: the "instrument still exporting" of the lock-probe and scan tests.
// The second process is this test program, run as the helper process
// "WriterProcess".
#pragma once

#include <filesystem>
#include <optional>

#include "platform/process.h"

namespace vi::testing {

class WriterProcess {
 public:
  // Starts the writer of `file` (created when missing; what it holds is kept)
  // and waits until it has the file open. Signals pass through files in
  // `control`, a folder of their own. ok() tells whether all that worked.
  WriterProcess(const std::filesystem::path& file, const std::filesystem::path& control);
  ~WriterProcess();
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  bool ok() const { return child_.has_value() && holding_; }

  // Tells the writer to close the file and waits for it to end; true when
  // it ended well.
  bool release();

 private:
  std::filesystem::path control_;
  std::optional<platform::ChildProcess> child_;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace vi::testing
