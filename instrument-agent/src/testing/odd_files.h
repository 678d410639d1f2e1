// Files that a watched folder may hold and that no ordinary test file is: a
// tree deeper than the system lets a path name, and a guard for a test of a
// pipe in a file's place (testing/special_file.h makes one; Linux only, both).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vi::testing {

// Nested folders below `base` whose full path is exactly `length` bytes long,
// made through relative steps from `base` (the only way to reach a folder
// whose path is too long to hand to the system), and removed the same way,
// from the bottom up, at destruction.
class DeepFolder {
 public:
  DeepFolder(const std::filesystem::path& base, std::size_t length);
  ~DeepFolder();
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The full path (too long for any system call when `length` is).
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `rel` below the deepest folder, making its folders.
  void write(const std::filesystem::path& rel, std::string_view bytes) const;

 private:
  std::filesystem::path base_;
  std::vector<std::string> names_;
  std::filesystem::path path_;
};

// Keeps a test of code that must not wait on the pipe `fifo` from hanging
// when it does wait: should the guard still stand after a generous bound, it
// opens the pipe for writing, which ends a reader's wait in its open, and
// remembers that it had to.
class PipeRescue {
 public:
  explicit PipeRescue(std::filesystem::path fifo);
  ~PipeRescue();
  PipeRescue(const PipeRescue&) = delete;
  PipeRescue& operator=(const PipeRescue&) = delete;

  // Stops the guard; true when it had to end a wait.
  bool finish();

 private:
  std::filesystem::path fifo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool rescued_ = false;
  std::thread guard_;
};

}  // namespace vi::testing
