#include "testing/temp_dir.h"

#include <fstream>
#include <iterator>
#include <random>

namespace vi::testing {

TempDir::TempDir(std::string_view prefix) {
  std::random_device rd;
  namespace fs = std::filesystem;
  for (;;) {
    path_ = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directories(path_, ec)) return;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

InFolder::InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

InFolder::~InFolder() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vi::testing
