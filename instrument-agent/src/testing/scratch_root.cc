// Apart from temp_dir.cc, which the fuzz harnesses build without the
// platform's process calls.
#include <stdexcept>

#include "platform/env.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace vi::testing {

std::filesystem::path private_scratch_root() {
  namespace fs = std::filesystem;
  if (platform::host_is_windows()) return fs::temp_directory_path();
  auto program = platform::current_executable();
  if (!program) throw std::runtime_error("find the test program: " + program.error().chain());
  const fs::path root = program->parent_path() / "scratch";
  fs::create_directories(root);
  // Searchable by the service accounts that some tests run as.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return root;
}

}  // namespace vi::testing
