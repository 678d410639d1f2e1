// A scratch folder for one test: created empty under the system's temporary
// folder with a unique name, removed with everything in it at destruction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vi::testing {

// Where the scratch folders of the tests of a service's data folder go: a
// folder that lies in no folder that every account may write, which the
// install refuses for a data folder's way. On Linux the system's temporary
// folder is one (/tmp), so there it is a folder "scratch" beside the test
// programs (made when missing); on Windows the temporary folder of the
// account, in its profile.
std::filesystem::path private_scratch_root();

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vi-test");
  // The same in `base` (which must exist).
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the process's current folder while it exists; the old one is
// put back at destruction.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path old_;
};

// Writes `bytes` as the whole content of `path` in place (the folder must
// exist). Like read_bytes, its file is never inherited by a child process.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The whole content of the regular file `path`. A file that cannot be read,
// a missing one included, fails the test that asked for it (and gives "").
std::string read_bytes(const std::filesystem::path& path);

// The same for a file that another thread or process may not have made yet:
// none while nothing is at `path`, so that a wait can look again. Any other
// failure to read it fails the test that asked (and gives none).
std::optional<std::string> read_bytes_if_present(const std::filesystem::path& path);

}  // namespace vi::testing
