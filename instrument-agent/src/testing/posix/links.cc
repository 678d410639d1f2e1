/*
 * Linux forms of the link and path helpers: every link is a symbolic link, drive mapping always
 * refuses, and verbatim gives back the path unchanged.
 */
#include "testing/links.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vi::testing {

namespace {

std::optional<std::string> symlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  // The message names the link, so a failing test shows which of several links could not be made.
  if (ec) return "make the link " + link.string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  return symlink(link, target);
}

std::optional<std::string> make_folder_link_of_another(const std::filesystem::path& link,
                                                       const std::filesystem::path& target) {
  // Checked before the link is made, so a refusal leaves nothing behind.
  if (::geteuid() != 0) return "only root can give a link another owner";
  if (auto why = symlink(link, target)) return why;
  // Counts up from 4242 to the first id for which getpwuid finds no account.
  uid_t other = 4242;
  while (::getpwuid(other) != nullptr) ++other;
  // lchown changes the link itself, not the folder it leads to; a group of -1 leaves the group as
  // it is. On failure the link stays, still owned by this process's account.
  if (::lchown(link.c_str(), other, static_cast<gid_t>(-1)) != 0) {
    return "give the link " + link.string() + " another owner: " + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<MappedDrive> MappedDrive::map(const std::filesystem::path&, std::string& why) {
  why = "Linux has no drive letters";
  return std::nullopt;
}

MappedDrive::~MappedDrive() = default;

std::optional<std::string> folder_links_unavailable(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::string> make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  return symlink(link, target);
}

std::filesystem::path verbatim(const std::filesystem::path& path) { return path; }

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code absorbs every failure, so the removal never throws and its failures are
  // ignored.
  std::filesystem::remove_all(path, ec);
}

}  // namespace vi::testing
