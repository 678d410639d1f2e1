// Which files of a watched folder are candidates for the queue, decided from
// the file's relative path alone: no name with a leading "." anywhere on it,
// none of the built-in temporary-file patterns, none of the watch's exclude
// patterns, and one of its include patterns when it has any. Patterns match
// the lower-cased file name with "*" and "?". Pure; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vi {

// Files that programs leave while they write or lock: always refused.
inline constexpr std::array<std::string_view, 15> BUILTIN_EXCLUDES = {
    "~$*",       "*.tmp",         "*.temp", "*.part", "*.partial", "*.crdownload", "*.download", "*.swp",
    "*.lock",    "*.lck",         "*~",     ".~lock*", "thumbs.db", "desktop.ini", "*.filepart",
};

// A watch's own patterns, each after normalise_patterns.
struct WatchFilter {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

// Each pattern trimmed of Unicode white space and lower-cased (full Unicode
// mapping); blank patterns dropped; the order kept.
std::vector<std::string> normalise_patterns(const std::vector<std::string>& patterns);

// Whether the whole `text` matches `pattern`, over Unicode characters: "*"
// any run (the empty run too), "?" exactly one character, anything else
// itself; no escapes. Both sides are compared exactly.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether the file at `rel` (names joined by "/") is a candidate. Only the
// file's own name meets the patterns, so a pattern with "/" never matches.
bool watch_accepts(const WatchFilter& filter, std::string_view rel);

// The rule of the names under which files go to the server, for the
// relative path of a file and for a watch's remote prefix alike: split at
// "/" and at "\" (a server may read "\" as "/"), no part may be empty once
// its trailing dots and spaces are removed (as Windows removes them: "",
// ".", "..", "..." and ".. " all are), and the first part may not begin with
// a drive, a letter and ":" ("C:" and "C:x", which Windows reads relative to
// the drive's current folder). A path that breaks it could be taken for one
// that is absolute or that leaves the folder it belongs to.

// Whether the relative path `rel` breaks the rule (a leading, doubled or
// trailing separator makes an empty part). Such a file is never sent.
bool escapes_remote_folder(std::string_view rel);

// The folder that a remote prefix names: the prefix without its outer "/"
// and "\" ("/lead/" names "lead"). Empty: no folder, the files go where they
// would without a prefix.
std::string_view remote_prefix_folder(std::string_view prefix);

// Why the remote prefix breaks the rule, naming the part that does (the
// folder it names, that is; an empty one breaks nothing), or none.
std::optional<std::string> remote_prefix_fault(std::string_view prefix);

// The refusal of a remote prefix that breaks the rule, the prefix quoted: a
// part that is "." or ".." gives "remote prefix {} must not contain '.' or
// '..'", any other fault "remote prefix {} cannot be used: {why}" with the
// part named. None for a prefix that keeps the rule.
std::optional<std::string> remote_prefix_refusal(std::string_view prefix);

}  // namespace vi
