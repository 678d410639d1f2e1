#include "platform/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/held.h"
#include "platform/posix/owner.h"
#include "platform/posix/way.h"
#include "platform/user.h"

namespace vi::platform {

namespace {

Result<HeldFolder> hold(std::filesystem::path path, int at, const char* name, std::vector<uid_t> trusted) {
  auto impl = std::make_unique<HeldFolder::Impl>();
  VI_ASSIGN(fd, open_retrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  impl->fd = std::move(fd);
  if (::fstat(impl->fd.get(), &impl->st) != 0) return fail(last_os_error());
  impl->trusted = std::move(trusted);
  return HeldFolder(std::move(path), std::move(impl));
}

// The system's own trees: a folder that exists in one is never handed over.
// /var is the system's too, except what lies below /var/lib (where the
// default data folder is).
FolderPlace place_of(const std::vector<std::string>& names, std::filesystem::path& top) {
  if (names.empty()) return FolderPlace::Root;
  static constexpr std::string_view kTrees[] = {"bin",  "boot", "dev",  "etc", "opt", "proc",
                                                "root", "run",  "sbin", "sys", "usr"};
  const std::string& first = names.front();
  bool system = std::find(std::begin(kTrees), std::end(kTrees), first) != std::end(kTrees) || first.starts_with("lib");
  if (first == "var" && !(names.size() >= 3 && names[1] == "lib")) system = true;
  if (!system) return names.size() == 1 ? FolderPlace::TopLevel : FolderPlace::Own;
  top = std::filesystem::path("/") / first;
  return FolderPlace::SystemTree;
}

// The install's way: only root's links are followed, and no step leads from
// a folder of one account into another's.
Result<FolderWay> walk(const std::filesystem::path& folder) {
  return walk_folder_way(folder, WayRules{{0}, true});
}

}  // namespace

HeldFolder::HeldFolder(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

std::filesystem::path HeldFolder::inside() const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(impl_->fd.get());
}

bool HeldFolder::foreign_owner() const { return impl_->foreign(impl_->st.st_uid); }

Result<std::vector<HeldEntry>> HeldFolder::entries() const {
  VI_ASSIGN(listing_fd, open_retrying(impl_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return fail(last_os_error());
  listing_fd.release();  // the listing's now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  Error listed = errno != 0 ? last_os_error() : Error();
  bool failed = errno != 0;
  ::closedir(listing);
  if (failed) return fail(std::move(listed));
  std::sort(names.begin(), names.end());
  std::vector<HeldEntry> out;
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(impl_->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return fail(last_os_error());
    }
    HeldEntry entry;
    entry.name = std::move(name);
    entry.kind = S_ISREG(st.st_mode)   ? EntryKind::File
                 : S_ISDIR(st.st_mode) ? EntryKind::Folder
                 : S_ISLNK(st.st_mode) ? EntryKind::Link
                                       : EntryKind::Other;
    entry.links = st.st_nlink;
    entry.foreign_owner = impl_->foreign(st.st_uid);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<HeldFolder> HeldFolder::open_folder(const std::filesystem::path& name) const {
  auto held = hold(path_ / name, impl_->fd.get(), name.c_str(), impl_->trusted);
  if (!held && held.error().os_code() == ELOOP) return fail("not a folder");
  return held;
}

Result<HeldFolder> HeldFolder::make_folder(const std::filesystem::path& name) const {
  bool made = ::mkdirat(impl_->fd.get(), name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return fail(last_os_error());
  auto held = hold(path_ / name, impl_->fd.get(), name.c_str(), impl_->trusted);
  if (!held) {
    // A link or a file in the folder's place.
    auto code = held.error().os_code();
    if (code == ENOTDIR || code == ELOOP) return fail(os_error(EEXIST));
    return held;
  }
  if (made) {
    adopt_folder_owner_at(held->impl().fd.get(), impl_->fd.get());
    if (::fstat(held->impl().fd.get(), &held->impl().st) != 0) return fail(last_os_error());
  }
  return held;
}

Result<bool> HeldFolder::still_named() const {
  auto walked = walk(path_);
  if (!walked) {
    if (walked.error().find<FolderWayRefused>() != nullptr) return false;
    if (walked.error().os_code() == EEXIST || walked.error().os_code() == ENOTDIR) return false;
    return fail(walked.error());
  }
  if (!walked->missing.empty()) return false;
  const struct stat& now = walked->steps.back().st;
  return now.st_dev == impl_->st.st_dev && now.st_ino == impl_->st.st_ino;
}

Result<WalkedFolder> walk_to_folder(const std::filesystem::path& folder, std::string_view account) {
  VI_ASSIGN(w, walk(folder));
  std::vector<uid_t> trusted = {0, ::geteuid()};
  if (auto ids = account_ids(account)) trusted.push_back(ids->uid);
  const bool exists = w.missing.empty();
  const std::filesystem::path real = way_path(w.names);
  VI_ASSIGN(held, hold(exists ? folder : real, w.steps.back().fd.get(), ".", std::move(trusted)));
  WalkedFolder out{std::move(held), std::move(w.missing), real, FolderPlace::Own, {}, {}};
  if (exists) out.place = place_of(w.names, out.system_top);
  // The folder it lies in: the one above it, or, for a folder still to be
  // made, the deepest that exists (what is made between becomes its owner's).
  if (exists && w.steps.size() < 2) return out;
  const struct stat& parent = w.steps[exists ? w.steps.size() - 2 : w.steps.size() - 1].st;
  if (out.held.impl().foreign(parent.st_uid)) {
    std::vector<std::string> names = w.names;
    if (exists) names.pop_back();
    out.other_accounts_parent = way_path(names);
  }
  return out;
}

}  // namespace vi::platform
