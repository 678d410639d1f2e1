#include "platform/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/held.h"
#include "platform/posix/owner.h"
#include "platform/user.h"

namespace vi::platform {

namespace {

// As many links as Linux follows in one path.
constexpr int kMaxLinks = 40;

Result<HeldFolder> hold(std::filesystem::path path, int at, const char* name, std::vector<uid_t> trusted) {
  auto impl = std::make_unique<HeldFolder::Impl>();
  VI_ASSIGN(fd, open_retrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  impl->fd = std::move(fd);
  if (::fstat(impl->fd.get(), &impl->st) != 0) return fail(last_os_error());
  impl->trusted = std::move(trusted);
  return HeldFolder(std::move(path), std::move(impl));
}

// The names of a path's components: "/" and "" dropped, "." and ".." kept.
std::deque<std::string> components(std::string_view text) {
  std::deque<std::string> names;
  while (!text.empty()) {
    std::size_t end = text.find('/');
    std::string_view name = text.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names;
}

std::filesystem::path joined(const std::vector<std::string>& names) {
  std::filesystem::path path("/");
  for (const std::string& name : names) path /= name;
  return path;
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

struct Step {
  Fd fd;  // O_PATH
  struct stat st {};
};

// The walk itself: the folders from the root down to `folder` or to the
// deepest one of them that exists, each reached as walk_to_folder says.
struct Walk {
  std::vector<Step> steps;
  std::vector<std::string> names;  // of steps[1..], the real path
  std::vector<std::filesystem::path> missing;
};

Result<Walk> walk(const std::filesystem::path& folder) {
  const std::string text = path_to_text(folder);
  const std::filesystem::path start =
      folder.is_absolute() ? std::filesystem::path("/") : std::filesystem::current_path();
  std::deque<std::string> todo = components(path_to_text(start));
  for (std::string& name : components(folder.native())) todo.push_back(std::move(name));

  Walk w;
  {
    VI_ASSIGN(root, open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Step step{std::move(root)};
    if (::fstat(step.fd.get(), &step.st) != 0) return fail(last_os_error().context("open /"));
    w.steps.push_back(std::move(step));
  }
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (w.steps.size() > 1) {
        w.steps.pop_back();
        w.names.pop_back();
      }
      continue;
    }
    std::vector<std::string> reached = w.names;
    reached.push_back(name);
    const std::filesystem::path here = joined(reached);
    auto opened = open_retrying(w.steps.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) {
      if (opened.error().os_code() != ENOENT) return fail(opened.error().context("open " + path_to_text(here)));
      w.missing.emplace_back(name);
      for (std::string& rest : todo) {
        if (rest == "..") return fail(os_error(ENOENT).context("open " + path_to_text(here)));
        if (rest != ".") w.missing.emplace_back(std::move(rest));
      }
      return w;
    }
    Step step{std::move(*opened)};
    if (::fstat(step.fd.get(), &step.st) != 0) return fail(last_os_error().context("open " + path_to_text(here)));
    if (S_ISLNK(step.st.st_mode)) {
      if (step.st.st_uid != 0) {
        return fail(Error::with_payload(path_to_text(here) + " is a link that another account owns",
                                        FolderWayRefused(FolderWayRefused::Why::ForeignLink, here)));
      }
      if (++links > kMaxLinks) return fail(os_error(ELOOP).context("open " + text));
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(step.fd.get(), "", target.data(), target.size());
      if (n < 0) return fail(last_os_error().context("read the link " + path_to_text(here)));
      target.resize(static_cast<std::size_t>(n));
      std::deque<std::string> next = components(target);
      todo.insert(todo.begin(), next.begin(), next.end());
      if (target.starts_with('/')) {
        w.steps.resize(1);
        w.names.clear();
      }
      continue;
    }
    if (!S_ISDIR(step.st.st_mode)) {
      bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& n) { return n == "."; });
      return fail(os_error(last ? EEXIST : ENOTDIR).context("create " + text));
    }
    const struct stat& above = w.steps.back().st;
    if (above.st_uid != 0 && above.st_uid != step.st.st_uid) {
      return fail(Error::with_payload(
          "the way from " + path_to_text(joined(w.names)) + " into " + path_to_text(here) + " crosses accounts",
          FolderWayRefused(FolderWayRefused::Why::UnsafeStep, here, joined(w.names))));
    }
    w.steps.push_back(std::move(step));
    w.names.push_back(std::move(name));
  }
  return w;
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
  const std::filesystem::path real = joined(w.names);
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
    out.other_accounts_parent = joined(names);
  }
  return out;
}

}  // namespace vi::platform
