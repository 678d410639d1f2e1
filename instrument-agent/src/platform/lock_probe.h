// Whether another program still has a file open for writing, asked just
// before the file is hashed: a file that is still being written is left for a
// later scan.
#pragma once

#include <filesystem>

namespace vi::platform {

// True when the system says the file is open for writing elsewhere (Windows:
// opening it with read sharing alone meets a sharing or lock violation, errors
// 32 and 33, which a share's server reports for writers on other machines
// too; Linux: a read lease cannot be taken because a writer has it open).
// Every other failure, and every case the system cannot tell (Linux without
// the right to take a lease on a file of another owner, a file system without
// leases, or a file on a network file system, where a lease sees only this
// machine's writers and is refused for other reasons), gives false: the
// settle time alone holds such a file back, and the hash that follows meets
// any other cause and reports it. Blocking, brief; safe on any thread.
bool is_being_written(const std::filesystem::path& path);

}  // namespace vi::platform
