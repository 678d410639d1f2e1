// Things other than a regular file in a file's place (a folder, a FIFO, a
// socket), for the tests of the opens that must refuse them at once instead
// of waiting on them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vi::testing {

enum class NotAFile { Folder, Fifo, Socket };

inline constexpr NotAFile kNotAFileKinds[] = {NotAFile::Folder, NotAFile::Fifo, NotAFile::Socket};

// "folder", "fifo" or "socket".
std::string_view name_of(NotAFile kind);

// Makes `kind` at `path`, whose folder must exist: none when made, else why
// not. Windows has no FIFO or socket that stands in a folder, which is for
// the caller to skip; any other failure to make it also fails the test.
std::optional<std::string> make_not_a_file(const std::filesystem::path& path, NotAFile kind);

// Lets an open or a read that waits on the FIFO at `path` go on: opens the
// other end and closes it again, so that a waiting open finds its partner
// and a waiting read then meets the end (a write that follows is refused,
// SIGPIPE being ignored from then on). Nothing when `path` is no FIFO.
void release_fifo(const std::filesystem::path& path);

}  // namespace vi::testing
