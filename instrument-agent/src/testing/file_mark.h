// Marks that keep a file or folder from being changed, for the tests of what
// refuses such files beforehand: Linux's immutable and append-only flags
// (chattr +i and +a), which need root and a file system that keeps them.
// Windows has none: there the mark is never set and why_not() says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vi::testing {

class FileMark {
 public:
  enum class Kind { Immutable, AppendOnly };

  // Sets `kind` on `path` (a file or a folder) for the object's life.
  FileMark(std::filesystem::path path, Kind kind);
  // Clears the mark again, so that the file can be removed.
  ~FileMark();
  FileMark(const FileMark&) = delete;
  FileMark& operator=(const FileMark&) = delete;

  // Why the mark could not be set (for a skip message); none when it is set.
  const std::optional<std::string>& why_not() const { return why_not_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> why_not_;
};

}  // namespace vi::testing
