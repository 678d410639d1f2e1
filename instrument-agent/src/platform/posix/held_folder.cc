#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/atomic_write.h"
#include "platform/posix/fd.h"
#include "platform/posix/held.h"
#include "platform/posix/listing.h"
#include "platform/posix/owner.h"
#include "platform/posix/stat_id.h"
#include "platform/posix/trust.h"
#include "platform/posix/way.h"
#include "platform/user.h"

namespace vi::platform {

namespace {

Result<HeldFolder> hold(std::filesystem::path path, int at, const char* name, TrustedAccounts trusted) {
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
const WayRules kInstallRules{{0}, true};

// The way of a folder of this process's own: the links of root and of the
// trusted accounts are followed, and no step leads from a folder of one
// account into another's.
WayRules own_rules(const TrustedAccounts& trusted) {
  WayRules rules{{0}, true};
  for (const std::string& id : trusted.ids) {
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
    if (ec == std::errc() && end == id.data() + id.size() && uid != 0) rules.link_owners.push_back(uid);
  }
  return rules;
}

// Every account may make entries in it, and only their makers may rename them.
bool is_shared(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWOTH | S_ISVTX)) == (S_IWOTH | S_ISVTX);
}

// The folders of a walk, from the root down, as the way rule sees them.
std::vector<WayFolder> way_of(const FolderWay& w, const TrustedAccounts& trusted) {
  std::vector<WayFolder> chain;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < w.steps.size(); ++i) {
    if (i > 0) names.push_back(w.names[i - 1]);
    const WayStep& step = w.steps[i];
    chain.push_back(
        {way_path(names), outsider_of(step.fd.get(), step.st, trusted, Judged::WayFolder), is_shared(step.st)});
  }
  return chain;
}

// The install's words for where a walk stopped; other errors as they are.
Error install_words(const std::filesystem::path& folder, Error error) {
  const WayStop* stop = error.find<WayStop>();
  if (stop == nullptr) return error;
  switch (stop->why) {
    case WayStop::Why::ForeignLink:
      return Error::with_payload(path_to_text(stop->at) + " is a link that another account owns",
                                 FolderWayRefused(FolderWayRefused::Why::ForeignLink, stop->at));
    case WayStop::Why::UnsafeStep:
      return Error::with_payload(
          "the way from " + path_to_text(stop->from) + " into " + path_to_text(stop->at) + " crosses accounts",
          FolderWayRefused(FolderWayRefused::Why::UnsafeStep, stop->at, stop->from));
    case WayStop::Why::FileOnWay:
      return os_error(ENOTDIR).context("create " + path_to_text(folder));
    case WayStop::Why::FileInPlace:
      return os_error(EEXIST).context("create " + path_to_text(folder));
  }
  return error;
}

}  // namespace

HeldFolder::HeldFolder(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

bool HeldFolder::foreign_owner() const { return impl_->foreign(impl_->st.st_uid); }

Result<std::vector<HeldEntry>> HeldFolder::entries() const {
  VI_ASSIGN(listing, list_folder_at(impl_->fd.get()));
  VI_ASSIGN(names, listing.rest());
  std::sort(names.begin(), names.end());
  std::vector<HeldEntry> out;
  for (std::string& name : names) {
    // The entry itself, a link not followed: what is judged is what is there.
    auto opened = open_retrying(impl_->fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!opened && opened.error().os_code() == ENOENT) continue;  // gone since the listing
    if (!opened) return fail(std::move(opened.error()));
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail(last_os_error());
    HeldEntry entry;
    entry.name = std::move(name);
    entry.kind = S_ISREG(st.st_mode)   ? EntryKind::File
                 : S_ISDIR(st.st_mode) ? EntryKind::Folder
                 : S_ISLNK(st.st_mode) ? EntryKind::Link
                                       : EntryKind::Other;
    entry.links = st.st_nlink;
    if (entry.kind == EntryKind::File || entry.kind == EntryKind::Folder) {
      entry.outsider = outsider_of(opened->get(), st, impl_->trusted,
                                   entry.kind == EntryKind::Folder ? Judged::OwnFolder : Judged::File);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<Outsider> HeldFolder::outsider(Judged judged) const {
  struct stat st {};
  // What the folder is now; what it was when it was held if that cannot be read.
  if (::fstat(impl_->fd.get(), &st) != 0) st = impl_->st;
  return outsider_of(impl_->fd.get(), st, impl_->trusted, judged);
}

std::string HeldFolder::owner() const { return std::to_string(impl_->st.st_uid); }

Result<HeldFolder> HeldFolder::open_folder(const std::filesystem::path& name) const {
  auto held = hold(path_ / name, impl_->fd.get(), name.c_str(), impl_->trusted);
  if (!held && held.error().os_code() == ELOOP) return fail("not a folder");
  return held;
}

Result<HeldFolder> HeldFolder::make_folder(const std::filesystem::path& name, Use use) const {
  bool made = ::mkdirat(impl_->fd.get(), name.c_str(), use == Use::Own ? 0700 : 0755) == 0;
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
  auto walked = walk_folder_way(path_, kInstallRules);
  if (!walked) {
    if (walked.error().find<WayStop>() != nullptr) return false;
    return fail(walked.error());
  }
  if (!walked->missing.empty()) return false;
  const struct stat& now = walked->steps.back().st;
  return id_of(now) == id_of(impl_->st);
}

namespace {

// walk_to_folder by `rules`, judging with `trusted`; `shared_counts`: a
// folder that lies directly in a shared one is an open way.
Result<WalkedFolder> walk_with(const std::filesystem::path& folder, TrustedAccounts trusted, const WayRules& rules,
                               bool shared_counts) {
  auto walked = walk_folder_way(folder, rules);
  if (!walked) return fail(install_words(folder, std::move(walked.error())));
  FolderWay& w = *walked;
  const bool exists = w.missing.empty();
  const std::filesystem::path real = way_path(w.names);
  std::vector<WayFolder> chain = way_of(w, trusted);
  // Into the folder itself every account could put files of its own, the
  // sticky bit notwithstanding.
  if (exists) chain.back().outsider = outsider_of(w.steps.back().fd.get(), w.steps.back().st, trusted, Judged::OwnFolder);
  if (!shared_counts) {
    for (WayFolder& step : chain) step.shared = false;
  }
  VI_ASSIGN(held, hold(exists ? folder : real, w.steps.back().fd.get(), ".", trusted));
  WalkedFolder out{std::move(held), std::move(w.missing), real, FolderPlace::Own, {}, std::nullopt};
  if (exists) out.place = place_of(w.names, out.system_top);
  // The folders the way left count as the folders on it do.
  for (const FolderWay::Left& left : w.left) {
    const std::filesystem::path path = way_path(left.names);
    const std::vector<WayFolder> pair = {
        {path.parent_path(), std::nullopt, shared_counts && is_shared(left.above)},
        {path, outsider_of(left.step.fd.get(), left.step.st, trusted, Judged::WayFolder), false}};
    out.open_way = open_way(pair, {}, false);
    if (out.open_way) return out;
  }
  // A link lying directly in a shared folder is gone with what the folder
  // holds, and anyone may then put one of theirs under its name.
  for (const FolderWay::Link& link : w.links) {
    if (!shared_counts || !is_shared(link.above)) continue;
    const std::filesystem::path path = way_path(link.names);
    out.open_way = OpenWay{path, false, std::nullopt, path.parent_path(), true};
    return out;
  }
  out.open_way = open_way(chain, out.missing, true);
  return out;
}

}  // namespace

Result<WalkedFolder> walk_to_folder(const std::filesystem::path& folder, std::string_view account) {
  return walk_with(folder, trusted_accounts(account), kInstallRules, true);
}

Result<WalkedFolder> walk_to_own_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted) {
  return walk_with(folder, trusted, own_rules(trusted), false);
}

Result<std::string> read_file_in(const HeldFolder& folder, const std::filesystem::path& name) {
  auto opened = open_regular_at(folder.impl().fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW);
  // A link under the name: not the file that was checked.
  if (!opened && opened.error().os_code() == ELOOP) return fail(not_regular_file());
  if (!opened) return fail(std::move(opened.error()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(last_os_error());
  return read_all(opened->get(), st);
}

Result<void> write_atomic_in(const HeldFolder& folder, const std::filesystem::path& name, std::string_view bytes) {
  return write_atomic_at(folder.impl().fd.get(), name.native(), temp_sibling(name).native(),
                         folder.path() / temp_sibling(name), bytes);
}

}  // namespace vi::platform
