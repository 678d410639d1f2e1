// Apart from temp_dir.cc, which the fuzz harnesses build without the
// platform's process calls.
#include <stdexcept>

#include "platform/env.h"
#include "platform/held_folder.h"
#include "platform/process.h"
#include "platform/user.h"
#include "testing/temp_dir.h"

namespace vi::testing {

namespace {

namespace fs = std::filesystem;

fs::path made(const fs::path& root) {
  fs::create_directories(root);
  // Searchable by the service accounts that some tests run as.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return root;
}

// Whether the install would take a data folder made in `root`.
bool install_takes(const fs::path& root) {
  auto walked = platform::walk_to_folder(root / "data", "");
  return walked && !walked->open_way;
}

}  // namespace

fs::path private_scratch_root() {
  if (platform::host_is_windows()) return fs::temp_directory_path();
  auto program = platform::current_executable();
  if (!program) throw std::runtime_error("find the test program: " + program.error().chain());
  const fs::path beside = made(program->parent_path() / "scratch");
  if (install_takes(beside) || !platform::running_as_superuser()) return beside;
  // A checkout in a folder that others may write (a clone in /tmp, say):
  // root's own folder of the system's variable data then.
  return made("/var/lib/vestrana-instrument-tests");
}

}  // namespace vi::testing
