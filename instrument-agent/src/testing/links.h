// Links that a user who may write into a watched folder can put on a file's
// path, and names that only the system's verbatim path form can make: the
// tools of the tests that the agent reads only the files that were listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vi::testing {

// Makes `link` (which must not exist) a link to the folder `target`: a
// symbolic link on Linux, a junction on Windows, which any user may make
// there. None when made, else why not (Wine makes no junctions).
std::optional<std::string> make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Makes `link` a link to the folder `target`, as make_folder_link does, owned
// by an account that is neither root nor this process's (nor any account on
// this machine): the link that an ordinary user who may write the folder
// around a watched folder can put in its place. None when made, else why not
// (only root can give a link another owner; Windows tests cannot give a
// junction one).
std::optional<std::string> make_folder_link_of_another(const std::filesystem::path& link,
                                                       const std::filesystem::path& target);

// A drive letter mapped to a folder, as `subst` maps one (Windows), for as
// long as it lives: another spelling of every folder below it.
class MappedDrive {
 public:
  // Maps the first free letter from M: on to `folder`; why not when it
  // cannot (always on Linux).
  static std::optional<MappedDrive> map(const std::filesystem::path& folder, std::string& why);
  MappedDrive(MappedDrive&& other) noexcept : root_(std::move(other.root_)), folder_(std::move(other.folder_)) {
    other.root_.clear();
  }
  MappedDrive& operator=(MappedDrive&&) = delete;
  ~MappedDrive();

  // "M:\".
  const std::filesystem::path& root() const { return root_; }

 private:
  MappedDrive(std::filesystem::path root, std::filesystem::path folder)
      : root_(std::move(root)), folder_(std::move(folder)) {}
  std::filesystem::path root_;
  std::filesystem::path folder_;
};

// None when links to folders can be made in `folder` (one is made there and
// removed again to find out), else why not, for a test to skip with.
std::optional<std::string> folder_links_unavailable(const std::filesystem::path& folder);

// Makes `link` (which must not exist) a symbolic link to the file `target`.
// None when made, else why not (always on Windows, where making one takes a
// privilege, and Wine makes none).
std::optional<std::string> make_file_link(const std::filesystem::path& link, const std::filesystem::path& target);

// The absolute `path` in the form in which the system takes every name
// exactly as written, trailing dots and spaces included: on Windows behind
// \\?\ (the ordinary form drops them); `path` itself on Linux.
std::filesystem::path verbatim(const std::filesystem::path& path);

// Removes the folder `path` and everything in it, links themselves rather
// than what they lead to, whatever the names (the standard library's
// remove_all on Windows reads names by the ordinary rules, and on a name
// with a trailing dot it can fail or never end). Failures are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace vi::testing
