// File-system services. Errors are operating-system errors with their code
// ("{system message} (os error {code})") and no added context: callers add
// the path and the operation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi::platform {

// The error of an open that finds a folder, a FIFO, a device or a socket where
// a regular file must be. The opens of this header (and of FileLock and
// AppendFile) never wait for such a thing: a FIFO without a writer would hold
// an open or a read forever, and with it the agent's start or stop.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The payload by which that error is known, however deep in a chain of
// causes it sits. Like an operating-system error, it says that the file could
// not be read, not that its content was refused.
struct NotRegularFile : ErrorPayload {};

inline Error not_regular_file() { return Error::with_payload(std::string(kNotRegularFile), NotRegularFile()); }
inline bool is_not_regular_file(const Error& error) { return error.find<NotRegularFile>() != nullptr; }

// The whole content of a regular file; anything else is refused with
// kNotRegularFile.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole content of the regular file `path` in place,
// creating it or emptying it first: not atomic, unlike write_atomic, so a
// reader may see it part-written. For tests and tools that make files as an
// exporting program does; the handle is never inherited by a child process.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// What a path names, following links.
enum class PathKind {
  Missing,  // nothing (also when a folder of the path does not exist)
  File,     // a regular file
  Other,    // a folder, a device, a pipe or a socket
};
Result<PathKind> path_kind(const std::filesystem::path& path);

// Fails with kNotRegularFile when something other than a regular file (after
// following links) is at `path`; nothing there, or a path that cannot be
// examined, is no error. For files that a library opens itself (SQLite's
// database and its journals), before it does.
inline Result<void> refuse_non_regular(const std::filesystem::path& path) {
  Result<PathKind> kind = path_kind(path);
  if (kind && *kind == PathKind::Other) return fail(not_regular_file());
  return {};
}

// The temporary sibling that write_atomic uses for `target`: the extension of
// the file name replaced by "tmp-write" ("config.json" -> "config.tmp-write",
// "token" -> "token.tmp-write").
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Replaces `target` whole with `bytes`: writes the sibling whose extension is
// replaced by "tmp-write", flushes it to disk and renames it over the target.
// A reader of the target sees the old or the new content, never a mixture,
// and the replacement survives a power cut once this returns. Concurrent
// writers of one target (threads or processes) are serialised; the last one
// wins (on Linux the writers into one folder take turns through a lock on
// the folder, and a writer kept waiting a minute fails). A failed write
// removes its temporary file. A temporary sibling that is there already (one
// a killed writer left) is removed first, without following it (a link or
// reparse point is removed itself, not its target), and the new one is made
// with an exclusive create (Linux O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600;
// Windows CREATE_NEW, NtCreateFile FILE_CREATE): one that reappears in
// between fails the write; a planted one is never adopted (never opened,
// never written through). A folder in the temporary file's place fails with
// "{temporary path}: not a regular file" (or the system's error); a folder in
// the target's place with kNotRegularFile (a FIFO or a device there is
// simply replaced).
//
// Every version is a new file that only its owner may read: on Linux mode
// 0600 before a byte is written (whatever mode the file it replaces had); on
// Windows the rules that its folder hands down (a data folder that the
// program made hands down rules for its own account alone).
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Who may use the folder that create_directories is asked for. Every folder
// that it makes is its account's alone from the moment it is made, the
// folders above that it makes on the way as well: a folder on the way that
// others may write would let them rename the data folder away, and nothing
// looks above the data folder later.
enum class NewFolder {
  // Only this process's account (and root): on Linux mode 0700, given to
  // mkdir, so that no umask widens it; on Windows a protected rule list for
  // SYSTEM, the Administrators and this account, handed down to everything
  // made inside it (windows/trust.h PrivateRules).
  Private,
  // Inside a private folder, as the program's files are: on Linux mode 0700;
  // on Windows the rules that the folder above hands down, so that a folder
  // made by an administrator's command in a service's data folder is the
  // service's as well.
  PrivateInside,
};

// Creates `dir` and every missing parent; an existing folder is no error and
// keeps its permissions. `made` applies to `dir` alone; the parents that this
// makes are made NewFolder::Private. The rules are given when a folder is
// made, never afterwards. On Linux a folder that root makes in a folder of
// another account becomes that account's.
Result<void> create_directories(const std::filesystem::path& dir, NewFolder made = NewFolder::Private);

// Deletes a file.
Result<void> remove_file(const std::filesystem::path& path);

// True when an error says that a file, its folder, drive or share does not
// exist (the not-found family of the platform).
bool is_not_found(const Error& error);

// True when an error says that the running account may not open the file or
// folder (Linux EACCES and EPERM, Windows error 5).
bool is_access_denied(const Error& error);

}  // namespace vi::platform
