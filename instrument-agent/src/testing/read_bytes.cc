// read_bytes of testing/temp_dir.h, in a file of its own: it fails the test
// that asks, so it needs gtest, which the fuzz harnesses (built with
// temp_dir.cc) do without.
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi::testing {

std::string read_bytes(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (read) return std::move(*read);
  ADD_FAILURE() << "read " << path_to_text(path) << ": " << read.error().chain();
  return "";
}

std::optional<std::string> read_bytes_if_present(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (read) return std::move(*read);
  if (!platform::is_not_found(read.error())) {
    ADD_FAILURE() << "read " << path_to_text(path) << ": " << read.error().chain();
  }
  return std::nullopt;
}

}  // namespace vi::testing
