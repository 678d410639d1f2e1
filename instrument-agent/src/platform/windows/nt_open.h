// Opening and making a file or folder by its name inside a folder held open,
// with the system's own call (Windows only): the name is taken exactly as
// written, relative to the folder's handle, never as a path.
#pragma once

#include <string_view>

#include "platform/windows/handle.h"
#include "platform/windows/win.h"

#include <winternl.h>

namespace vi::platform {

// The statuses of nt_open that callers tell apart; the rest become Win32
// error codes (RtlNtStatusToDosError).
inline constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION
inline constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
inline constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);

// NtCreateFile of `name` with `dir` as its root directory and these
// arguments, SYNCHRONIZE and synchronous I/O added (`descriptor`, when
// given, is the access rules of what is made); the handle, or none with the
// system's status in `status`.
Handle nt_open(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
               PSECURITY_DESCRIPTOR descriptor, NTSTATUS& status);

}  // namespace vi::platform
