/*
 * Windows form of make_not_a_file, where only a folder can stand in for something that is not a
 * file; nullopt means it was made, and release_fifo has nothing to undo.
 */
#include "testing/special_file.h"

#include <gtest/gtest.h>

namespace vi::testing {

std::optional<std::string> make_not_a_file(const std::filesystem::path& path, NotAFile kind) {
  if (kind != NotAFile::Folder) return "Windows has no FIFO or socket that stands in a folder";
  std::error_code ec;
  if (!std::filesystem::create_directory(path, ec)) {
    ADD_FAILURE() << "create the folder " << path.string() << ": " << ec.message();
    return "create the folder: " + ec.message();
  }
  return std::nullopt;
}

void release_fifo(const std::filesystem::path&) {}

}  // namespace vi::testing
