// Disks that run out of space, for tests of what a full disk does to the
// program: on Linux, as root, a small tmpfs in a mount namespace of the test
// process's own, so nothing of it is seen outside; and a limit on the size of
// the files a process writes, which needs no privilege. Windows has neither:
// there every call fails and small_volume_unavailable says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vi::testing {

// Why SmallVolume cannot work here (not root, not Linux), for a skip
// message; none when it can.
std::optional<std::string> small_volume_unavailable();

// A tmpfs of a given size on an existing folder, in a mount namespace of
// the calling thread's own whose mounts are private: threads that it starts
// later and its children share the namespace, nothing outside sees the mount.
// Meant for a process of its own (a helper process, a test program run again
// for one test). Unmounted when dropped, so the folder can then be removed.
class SmallVolume {
 public:
  static Result<SmallVolume> mount(const std::filesystem::path& dir, std::uint64_t bytes);
  SmallVolume(SmallVolume&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  SmallVolume& operator=(SmallVolume&&) = delete;
  ~SmallVolume();

 private:
  explicit SmallVolume(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Limits every file this process writes to `bytes` (raised or lowered at each
// call): a write past the limit fails with the system's "File too large"
// error rather than ending the process.
Result<void> limit_file_size(std::uint64_t bytes);

// The space that the volume has given the file `file`, in bytes (Linux: its
// blocks; Windows: its allocation size): less than its size for a sparse
// file. Errors: the system's.
Result<std::uint64_t> allocated_bytes(const std::filesystem::path& file);

// A file that takes up what its volume has left, and gives it back.
class Ballast {
 public:
  explicit Ballast(std::filesystem::path path) : path_(std::move(path)) {}
  ~Ballast();
  Ballast(const Ballast&) = delete;
  Ballast& operator=(const Ballast&) = delete;

  // Grows the file until the volume has no block left.
  Result<void> fill();
  // Gives `bytes` back to the volume (whole pages of the end of the file).
  Result<void> release(std::uint64_t bytes);

 private:
  std::filesystem::path path_;
};

}  // namespace vi::testing
