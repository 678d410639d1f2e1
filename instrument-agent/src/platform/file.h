// Reading regular files for hashing and uploading: their metadata, and reads
// from a file that other programs may keep writing, renaming or deleting.
// Errors are operating-system errors ("{system message} (os error {code})")
// without context; callers add the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_id.h"
#include "platform/fs.h"
#include "platform/os_handle.h"
#include "platform/paths.h"
#include "platform/reached_folder.h"

namespace vi::platform {

struct FileInfo {
  std::uint64_t size = 0;
  // Last-write time in nanoseconds since 1970-01-01 UTC; 0 for a time before
  // 1970 and INT64_MAX for one that does not fit.
  std::int64_t mtime_ns = 0;
  // Change time (see FileStamp), in the form of mtime_ns.
  std::int64_t ctime_ns = 0;
  bool is_folder = false;  // the path names a folder (after following links)
  // The file's identity; none where the file system gives it none (see
  // identity_of in the Windows part).
  std::optional<FileId> id;

  // Identity and change time; none without an identity.
  std::optional<FileStamp> stamp() const {
    if (!id) return std::nullopt;
    return FileStamp{*id, ctime_ns};
  }
};

// A Windows FILETIME (100-ns ticks since 1601) as nanoseconds since 1970,
// with the clamping of FileInfo::mtime_ns.
inline std::int64_t unix_ns_from_filetime(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  if (filetime < kUnixEpoch) return 0;
  std::uint64_t ticks = filetime - kUnixEpoch;
  if (ticks > kMax / 100) return static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(ticks * 100);
}

// A time in seconds and nanoseconds since 1970 (a Linux timespec) as
// nanoseconds, with the clamping of FileInfo::mtime_ns.
inline std::int64_t unix_ns_from_timespec(std::int64_t secs, std::int64_t nanos) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kMax = 9223372036854775807LL;
  if (secs < 0) return 0;
  if (secs > (kMax - nanos) / kNanosPerSecond) return kMax;
  return secs * kNanosPerSecond + nanos;
}

// Size, last-write time, change time and identity of the file at `path`,
// following links. None when
// the file, a folder of its path, its drive or its network share does not
// exist; every other failure is an error.
Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path);

// The one text of a read that reached the end of the file before the buffer
// was full.
inline constexpr const char* kShortReadMessage = "failed to fill whole buffer";

// True when the system's file calls cannot take `path` at all, whatever the
// file: on Linux a path of PATH_MAX (4096) bytes or more (the kernel refuses
// it with ENAMETOOLONG); on Windows one whose extended-length form (the form
// the calls here hand the system) is over 32,767 characters.
bool path_too_long(NativeStringView path);

// The refusal of InputFile::open_below to reach a file other than by plain
// names: a symbolic link, junction or mount-point link in the file's place
// or in the place of a folder on the way, or a part of the relative path
// that is no plain name (empty, "." or "..", on Windows one holding ":",
// which names a stream). The file that the walk listed is not there.
struct NotBelowFolder : ErrorPayload {};
inline constexpr std::string_view kLinkInPath = "a link or junction stands in the file's path";
inline constexpr std::string_view kNotAPlainName = "the relative path has a part that is not a plain name";
inline bool is_not_below_folder(const Error& error) { return error.find<NotBelowFolder>() != nullptr; }
inline Error not_below_folder(std::string_view why) { return Error::with_payload(std::string(why), NotBelowFolder()); }

// A file opened for reading that lets other programs read, write and delete
// it meanwhile. Closed when destroyed. One thread at a time.
class InputFile {
 public:
  // Never waits: a pipe put where a file was expected (which would hold an
  // ordinary open until a writer comes) is opened without waiting and
  // refused, as is anything else that is not a regular file (Windows: a
  // folder, or a handle that is not a disk file), with kNotRegularFile
  // (platform/fs.h).
  static Result<InputFile> open(const std::filesystem::path& path);

  // The regular file `rel` below the held folder `folder`, opened as open()
  // does but reached from the hold name by name without following any link:
  // each name of `rel` (split at "/", and on Windows at "\" too) relative to
  // the folder opened before it, taken exactly as written (on Windows
  // trailing dots and spaces included). A link, junction or mount-point link
  // in the file's place or a folder's on the way, and a part that is no plain
  // name, fail with NotBelowFolder; a name that is not there, or a file where
  // a folder should be, with the platform's not-found error (is_not_found).
  // The folders on the way are opened only to open what is in them, so the
  // right to search them is all they ask of the folders' rules.
  static Result<InputFile> open_below(const ReachedFolder& folder, const std::filesystem::path& rel);

  // The same below `folder`, reached first as reach_folder reaches it for
  // the trusted accounts of this process (a link of another account on its
  // way fails with LinkOfAnother; a missing folder is_not_found).
  static Result<InputFile> open_below(const std::filesystem::path& folder, const std::filesystem::path& rel);

  // Size, last-write time, change time and identity of the open file, by
  // the rules of file_info: one system call on Linux (fstat), two on Windows.
  Result<FileInfo> info() const;

  // Reads at most `buffer.size()` bytes from the current position; 0 at the
  // end of the file. Interrupted reads are repeated.
  Result<std::size_t> read(std::span<char> buffer);

  // Fills the whole buffer from `offset`, repeating short and interrupted
  // reads; the file position is not used. A file that ends first gives the
  // error kShortReadMessage.
  Result<void> read_exact_at(std::uint64_t offset, std::span<char> buffer);

  // Reads from the current position to the end of the file.
  Result<std::string> read_to_end();

 private:
  friend bool is_being_written(const InputFile& file);
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  // The file's size as the system reports it now, 0 when unknown.
  std::uint64_t size_hint() const;
  OsHandle handle_;
};

}  // namespace vi::platform
