// Whether another program still has a file open for writing, asked just
// before the file is hashed: a file that is still being written is left for a
// later scan.
#pragma once

#include "base/error.h"
#include "platform/file.h"

namespace vi::platform {

// True when the system says the open file is open for writing elsewhere too
// (Windows: opening it again with read sharing alone meets a sharing or lock
// violation, errors 32 and 33, which a share's server reports for writers on
// other machines too; Linux: a read lease cannot be taken on it because a
// writer has it open). Every other failure, and every case the system cannot
// tell (Linux without the right to take a lease on a file of another owner, a
// file system without leases, or a file on a network file system, where a
// lease sees only this machine's writers and is refused for other reasons),
// gives false: the settle time alone holds such a file back, and the hash
// that follows meets any other cause and reports it. Asked through the
// handle, so it is about the file that was opened, whatever its name names
// meanwhile. Blocking, brief.
bool is_being_written(const InputFile& file);

// True when opening a file failed because another program holds it open in a
// way that keeps readers out while it writes (Windows: a sharing or lock
// violation, errors 32 and 33); never on Linux, where opens for reading are
// not refused for that.
bool is_held_by_writer(const Error& open_error);

}  // namespace vi::platform
