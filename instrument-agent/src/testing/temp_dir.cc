#include "testing/temp_dir.h"

#include <random>
#include <stdexcept>

#include "base/text.h"
#include "platform/fs.h"
#include "testing/links.h"

namespace vi::testing {

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
  std::random_device rd;
  namespace fs = std::filesystem;
  for (;;) {
    path_ = base / (std::string(prefix) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directories(path_, ec)) return;
  }
}

TempDir::~TempDir() { remove_tree(path_); }

InFolder::InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

InFolder::~InFolder() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

// Through the platform's files, not std::fstream's: a file that the C++
// library opens is inherited by every program that another thread starts
// meanwhile, and such a program may hold it for its whole life.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // A set-up that did not happen must not pass for one that did.
  Result<void> written = platform::write_file(path, bytes);
  if (!written) throw std::runtime_error("write " + path_to_text(path) + ": " + written.error().chain());
}

}  // namespace vi::testing
