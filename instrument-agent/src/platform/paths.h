// Comparing folder paths as the file system would, without asking it: two
// spellings of one watched folder, and whether a path lies in a folder (the
// agent's data folder, which no walk may enter and no watch may name).
//
// Two rules, both pure text work (no file is looked at):
// - same_path, for telling whether the watched folders changed: the paths as
//   written, component by component.
// - is_same_or_inside, for keeping out of a folder: both paths made absolute
//   and lexically normal first, and every name compared as the platform's file
//   system compares names (without regard to case on Windows, exactly on
//   Linux).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vi::platform {

using NativeChar = std::filesystem::path::value_type;
using NativeString = std::filesystem::path::string_type;
using NativeStringView = std::basic_string_view<NativeChar>;

// How a path text is split into components. Windows: "\" and "/" both
// separate, paths may begin with a drive letter, a share (\\server\share), a
// device (\\.\name) or the verbatim form \\?\ (split at "\" only, its "."
// components kept). Posix: "/" alone separates; "\" is an ordinary character.
enum class PathStyle { Windows, Posix };

// The style of the platform the program runs on.
PathStyle native_path_style();

enum class PathPrefix { None, Disk, Unc, Device, Verbatim, VerbatimDisk, VerbatimUnc };

// A path split into its parts. Repeated and trailing separators and "."
// components do not count (but a "." that begins a path without root is kept,
// and a verbatim path keeps every "."); ".." is kept as a name.
template <class C>
struct PathParts {
  PathPrefix prefix = PathPrefix::None;
  // Disk kinds: the drive letter in upper case. Unc kinds: server and share.
  // Device and Verbatim: the name after the prefix.
  std::vector<std::basic_string<C>> prefix_parts;
  // A separator after the prefix; always true for the prefixes other than Disk.
  bool has_root = false;
  std::vector<std::basic_string<C>> names;

  friend bool operator==(const PathParts&, const PathParts&) = default;
};

PathParts<char> split_path(std::string_view text, PathStyle style);
PathParts<wchar_t> split_path(std::wstring_view text, PathStyle style);

// Whether two paths name the same folder by their text as written: the same
// parts, the drive letter compared without regard to case and every other
// character exactly. Neither path is made absolute.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` made absolute against the current folder as the system does it
// (Windows: the full path name, "." and ".." resolved there too); the path
// unchanged when the current folder cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// A folder as a person typed it, read as the system's own calls read it: on
// Windows made absolute by the full path name (so the trailing dots and
// spaces of its names go, as every Win32 call drops them), and a verbatim
// path \\?\C:\... or \\?\UNC\server\share\... turned into its ordinary
// form when that form names the same folder (a verbatim path whose names the
// system would read otherwise stays as it is); `path` unchanged on Linux,
// which reads every name as written. For telling typed folders apart before
// they are compared and stored.
std::filesystem::path system_form(const std::filesystem::path& path);

// True when `path` names a place without help from the current folder:
// Linux, a leading "/"; Windows, a drive with a separator after it, a share
// (\\server\share), a device (\\.\name) or the verbatim form (\\?\).
// The standard library of the Windows toolchain takes the share, device and
// verbatim forms for relative paths.
bool is_absolute_path(const std::filesystem::path& path);

// An absolute `path` with "." and ".." resolved by its text alone (links are
// not followed, nothing need exist): ".." never climbs above the root, which
// for \\server\share is the share, and a separator is left at the end only
// where one was written. A path in the verbatim form \\?\, in which "." and
// ".." are names, comes back as it is.
std::filesystem::path normal_path(const std::filesystem::path& absolute);

// `path` as the file system resolves it, as far as it exists: made absolute,
// its longest existing part replaced by that part's real path (links, "." and
// ".." followed; on Windows the final path of the folder, junctions followed),
// the rest appended as written and made lexically normal. The path made
// absolute when no part of it can be resolved. Looks at the file system.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// The real path of an existing file or folder (Linux: links, "." and ".."
// resolved; Windows: its final path, junctions followed, in the ordinary
// form); none when it cannot be had. The platforms' part of resolved_path.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// The comparison form of a path: made absolute (against the current folder),
// ".." resolved lexically, the verbatim forms \\?\C:\ and \\?\UNC\ read as
// C:\ and \\, every part in the file system's case (fold_name).
struct FolderKey {
  PathPrefix prefix = PathPrefix::None;
  std::vector<NativeString> parts;  // the prefix's parts, then the names

  friend bool operator==(const FolderKey&, const FolderKey&) = default;
};

FolderKey folder_key(const std::filesystem::path& path);

// True when `path` is `folder` itself or lies anywhere below it, comparing
// their folder keys. This is the one rule that keeps the agent out of its data
// folder: the walk never enters it and `watch add` refuses it.
bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
bool is_same_or_inside(const FolderKey& path, const FolderKey& folder);

// The names from `outer` down to `inner` (folded, empty when they are the same
// folder) when `inner` is the same as or inside `outer`; nothing otherwise.
std::optional<std::vector<NativeString>> names_below(const FolderKey& inner, const FolderKey& outer);

// One name in the form that the file system compares: upper-cased as Windows
// file systems do on Windows, unchanged on Linux.
NativeString fold_name(NativeStringView name);

}  // namespace vi::platform
