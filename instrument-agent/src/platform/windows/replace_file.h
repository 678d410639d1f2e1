// The rename that ends a whole-file write on Windows, shared by write_atomic
// and the space reserve (Windows only).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/windows/win.h"

namespace vi::platform {

// Renames `from`, which the caller holds open as `from_handle` (with write
// access, sharing deletion), over `target`, and flushes it. No handle on the
// target that shares deletion stops it, whatever that handle may access (an
// indexer's, a virus scanner's or a property reader's, open only for
// attributes or none at all): where the system renames over open files
// (Windows 10 1607 and later, on NTFS) it is one atomic rename; elsewhere the
// target is first moved aside, to a name of its own (moved_aside_prefix in
// platform/reserve.h) that is deleted after, and a reader may then find no
// target for that moment. A hold that shares no deletion (a reader's for a
// moment, or the previous writer closing its handle just after its own
// rename) is waited for a short while before its error is reported.
// Errors: kNotRegularFile for a folder in the target's place, else the
// system's, without context.
Result<void> replace_target(HANDLE from_handle, const std::filesystem::path& from,
                            const std::filesystem::path& target);

}  // namespace vi::platform
