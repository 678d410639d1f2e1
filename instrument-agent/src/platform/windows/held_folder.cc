#include "platform/held_folder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/held.h"
#include "platform/windows/listing.h"
#include "platform/windows/long_path.h"
#include "platform/windows/nt_open.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/trust.h"
#include "platform/windows/way.h"
#include "platform/windows/win.h"

// After <windows.h>, with its settings.
#include <shlobj.h>

namespace vi::platform {

namespace {

using way::kHoldRights;
using way::kShareAll;
using way::kShareHeld;

bool is_reparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

Error status_error(NTSTATUS status) { return os_error(static_cast<int>(RtlNtStatusToDosError(status))); }

// Opens or makes `name` in the folder held as `dir` (nt_open), a reparse
// point itself and never its target.
Handle open_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
               ULONG options, PSECURITY_DESCRIPTOR descriptor, NTSTATUS& status) {
  return nt_open(dir, name, access, share, disposition, options | FILE_OPEN_REPARSE_POINT, descriptor, status);
}

Result<Handle> open_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG options) {
  NTSTATUS status = 0;
  Handle h = open_in(dir, name, access, share, FILE_OPEN, options, nullptr, status);
  if (status == kFileIsADirectory) return fail(not_regular_file());
  if (status == kNotADirectory) return fail(os_error(ERROR_DIRECTORY));
  if (status < 0) return fail(status_error(status));
  return h;
}

// Holds the folder `path` (opened as `h`) below `above`.
Result<HeldFolder> hold(std::filesystem::path path, Handle h, std::shared_ptr<const HeldNode> above,
                        std::shared_ptr<const TrustedAccounts> trusted, std::string service_sid) {
  VI_ASSIGN(info, held_info(h.get()));
  if (is_reparse(info.attributes) || !is_folder(info.attributes)) return fail("not a folder");
  if (!info.id) return fail("the file system gives this file no identity");
  auto impl = std::make_unique<HeldFolder::Impl>();
  impl->foreign = owned_by_another(h.get(), *trusted);
  impl->id = *info.id;
  impl->node = std::make_shared<const HeldNode>(HeldNode{std::move(h), std::move(above)});
  impl->trusted = std::move(trusted);
  impl->service_sid = std::move(service_sid);
  return HeldFolder(std::move(path), std::move(impl));
}

// The identity of the folder at `path`, links followed; none when it cannot
// be opened.
std::optional<FileId> id_at(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  Handle h(CreateFileW(native_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h.valid()) return std::nullopt;
  auto info = held_info(h.get());
  return info ? info->id : std::nullopt;
}

std::filesystem::path shell_folder(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK) return {};
  return std::filesystem::path(buffer);
}

// The folder of the users' profiles (C:\Users): where the system says, else
// above the profile of this account.
std::filesystem::path profiles_folder() {
  if (auto named = registry_profiles_folder()) return *named;
  std::filesystem::path own = shell_folder(CSIDL_PROFILE);
  return own.empty() ? own : own.parent_path();
}

struct Walk {
  std::vector<HeldFolder> chain;  // the root first
  std::vector<std::filesystem::path> missing;
};

// The words of the install for why the way to `folder` stopped.
Error way_error(const way::Stop& stop, const std::filesystem::path& folder) {
  using Why = way::Stop::Why;
  switch (stop.why) {
    case Why::ReparsePoint:
      return Error::with_payload(path_to_text(stop.at) + " is a link or junction",
                                 FolderWayRefused(FolderWayRefused::Why::ReparsePoint, stop.at));
    case Why::FileOnTheWay:
      return os_error(ERROR_DIRECTORY).context("create " + path_to_text(folder));
    case Why::FileIsTheFolder:
      return os_error(ERROR_ALREADY_EXISTS).context("create " + path_to_text(folder));
    case Why::Failed:
    case Why::LinkOfAnother:  // no link is followed here
    case Why::LinkAnotherMayChange:
      break;
  }
  return stop.error.context("open " + path_to_text(stop.at));
}

// Walks from the root of `folder` (a drive or a share) down as way::kHoldWay
// says, by each name exactly as the system's full path name has it (the
// Win32 rules applied once, to the whole path, as the service will apply
// them), and holds each folder inside the one above it.
Result<Walk> walk(const std::filesystem::path& folder, const std::shared_ptr<const TrustedAccounts>& trusted,
                  const std::string& service_sid) {
  const std::filesystem::path full = normal_path(absolute_path(folder));
  auto start = way::start_of(full.native());
  if (!start || !start->drive_or_share) {
    return fail(os_error(ERROR_BAD_PATHNAME).context("open " + path_to_text(folder)));
  }
  auto walked = way::walk(way::system_lookups(), std::move(*start), way::kHoldWay);
  if (!walked) return fail(way_error(walked.error(), folder));
  Walk w;
  for (std::size_t i = 0; i < walked->folders.size(); ++i) {
    const std::filesystem::path& here = walked->paths[i];
    auto above = w.chain.empty() ? nullptr : w.chain.back().impl().node;
    auto held = hold(here, way::take_handle(std::move(walked->folders[i])), std::move(above), trusted, service_sid);
    if (!held) return fail(held.error().context("open " + path_to_text(here)));
    w.chain.push_back(std::move(*held));
  }
  w.missing.assign(walked->missing.begin(), walked->missing.end());
  return w;
}

// Where the folder at the end of `chain` lies.
FolderPlace place_of(const std::vector<HeldFolder>& chain, std::filesystem::path& top) {
  if (chain.size() == 1) return FolderPlace::Root;
  std::vector<std::filesystem::path> trees = {shell_folder(CSIDL_WINDOWS), shell_folder(CSIDL_PROGRAM_FILES),
                                              shell_folder(CSIDL_PROGRAM_FILESX86)};
  for (const std::filesystem::path& tree : trees) {
    auto id = id_at(tree);
    if (!id) continue;
    for (const HeldFolder& folder : chain) {
      if (folder.impl().id == *id) {
        top = folder.path();
        return FolderPlace::SystemTree;
      }
    }
  }
  if (auto profiles = id_at(profiles_folder())) {
    if (chain.back().impl().id == *profiles) return FolderPlace::Profiles;
    if (chain[chain.size() - 2].impl().id == *profiles) return FolderPlace::ProfileTop;
  }
  return chain.size() == 2 ? FolderPlace::TopLevel : FolderPlace::Own;
}

// Sets what `h` (opened with DELETE) names to go when its last handle closes.
bool delete_on_close(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Makes the temporary file `name` in `dir` anew, for writing and renaming,
// shut to other writers. What stands under the name and is held by no
// writer (a file that a killed writer left, a link, a second name of
// another file) is removed first, itself and never what it leads to; a
// folder there is not (kNotRegularFile). The new file is made with an
// exclusive create, so one that appears again in between fails the write:
// nothing found there is ever written through or adopted.
Result<Handle> make_temp_in(HANDLE dir, const std::wstring& name) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(60);
  auto pause = milliseconds(1);
  bool removed = false;
  for (;;) {
    NTSTATUS status = 0;
    Handle made = open_in(dir, name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                          nullptr, status);
    if (status >= 0) return made;
    if (status != kNameCollision || removed) {
      if (status == kFileIsADirectory) return fail(not_regular_file());
      return fail(status_error(status));
    }
    // Shared for reading alone: a writer that holds the file, or another
    // writer removing it at the same moment, makes this a sharing
    // violation, waited out below.
    auto old = open_in(dir, name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, 0);
    if (old) {
      VI_ASSIGN(info, held_info(old->get()));
      if (is_folder(info.attributes) && !is_reparse(info.attributes)) return fail(not_regular_file());
      if (!delete_on_close(old->get())) return fail(last_os_error());
      removed = true;
      continue;
    }
    const auto code = old.error().os_code();
    const bool again = code == ERROR_FILE_NOT_FOUND || code == ERROR_SHARING_VIOLATION;
    if (!again || steady_clock::now() >= deadline) return fail(std::move(old.error()));
    if (code == ERROR_SHARING_VIOLATION) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, milliseconds(50));
    }
  }
}

// Renames the file open as `file` (with DELETE) to `name` in the folder
// `dir`, replacing what stands there (a link is replaced, never followed):
// the system's rename with the folder's handle as the root of the new name.
// A reader that holds the old file open for a moment is waited out, as the
// ordinary replacement waits.
Result<void> rename_in(HANDLE file, HANDLE dir, const std::wstring& name) {
  // FILE_RENAME_INFO has the layout of the system's own rename record.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(2);
  auto pause = milliseconds(1);
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()),
                                                 static_cast<FILE_INFORMATION_CLASS>(10));  // FileRenameInformation
    if (status >= 0) return {};
    const DWORD err = RtlNtStatusToDosError(status);
    const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (held) {
      auto target = open_in(dir, name, FILE_READ_ATTRIBUTES, kShareAll, 0);
      if (target) {
        auto target_info = held_info(target->get());
        if (target_info && is_folder(target_info->attributes) && !is_reparse(target_info->attributes)) {
          return fail(not_regular_file());
        }
      }
    }
    if (!held || steady_clock::now() >= deadline) return fail(os_error(static_cast<int>(err)));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

// The system's lookup of the rules of a folder on the way.
Result<AccessRules> system_rules(const std::filesystem::path&, HANDLE h) { return access_rules_of(h); }

}  // namespace

Result<Handle> open_held_in(HANDLE dir, const std::wstring& name) {
  return open_in(dir, name, kHoldRights, kShareHeld, 0);
}

Result<Handle> open_entry_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access) {
  return open_in(dir, name, access, kShareAll, 0);
}

Result<HeldInfo> held_info(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return fail(last_os_error());
  return HeldInfo{data.dwFileAttributes, data.nNumberOfLinks,
                  identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow)};
}

std::optional<std::filesystem::path> registry_profiles_folder() {
  wchar_t buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer;
  // RRF_RT_REG_SZ alone takes a REG_EXPAND_SZ value too, and expands it;
  // with RRF_RT_REG_EXPAND_SZ as well the call is refused (unless told not
  // to expand).
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                   L"ProfilesDirectory", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::filesystem::path(buffer);
}

HeldFolder::HeldFolder(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

bool HeldFolder::foreign_owner() const { return impl_->foreign; }

std::optional<Outsider> HeldFolder::outsider(Judged judged) const {
  return outsider_of(impl_->handle(), judged, *impl_->trusted);
}

std::string HeldFolder::owner() const {
  auto rules = access_rules_of(impl_->handle());
  return rules ? rules->owner : std::string();
}

Result<std::vector<HeldEntry>> HeldFolder::entries() const {
  VI_ASSIGN(listing, list_folder(impl_->handle()));
  VI_ASSIGN(names, listing.rest());
  std::vector<HeldEntry> out;
  for (std::wstring& name : names) {
    auto h = open_in(impl_->handle(), name, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, 0);
    if (!h) {
      if (h.error().os_code() == ERROR_FILE_NOT_FOUND) continue;  // gone since the listing
      return fail(std::move(h.error()));
    }
    VI_ASSIGN(info, held_info(h->get()));
    HeldEntry entry;
    entry.kind = is_reparse(info.attributes)  ? EntryKind::Link
                 : is_folder(info.attributes) ? EntryKind::Folder
                                              : EntryKind::File;
    entry.links = info.links;
    if (entry.kind != EntryKind::Link) {
      entry.outsider =
          outsider_of(h->get(), entry.kind == EntryKind::Folder ? Judged::OwnFolder : Judged::File, *impl_->trusted);
    }
    entry.name = std::filesystem::path(std::move(name));
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const HeldEntry& a, const HeldEntry& b) { return path_to_text(a.name) < path_to_text(b.name); });
  return out;
}

Result<HeldFolder> HeldFolder::open_folder(const std::filesystem::path& name) const {
  auto h = open_in(impl_->handle(), name.native(), kHoldRights, kShareHeld, 0);
  if (!h) return fail(std::move(h.error()));
  return hold(path_ / name, std::move(*h), impl_->node, impl_->trusted, impl_->service_sid);
}

Result<HeldFolder> HeldFolder::make_folder(const std::filesystem::path& name, Use use) const {
  VI_ASSIGN(rules, PrivateRules::make(impl_->service_sid,
                                      use == Use::Own ? PrivateRules::Rights::Modify : PrivateRules::Rights::Read));
  NTSTATUS status = 0;
  Handle made = open_in(impl_->handle(), name.native(), kHoldRights, kShareHeld, FILE_CREATE, FILE_DIRECTORY_FILE,
                        rules.descriptor(), status);
  if (status >= 0) return hold(path_ / name, std::move(made), impl_->node, impl_->trusted, impl_->service_sid);
  if (status != kNameCollision) return fail(status_error(status));
  auto held = open_folder(name);
  if (!held && !held.error().os_code()) return fail(os_error(ERROR_ALREADY_EXISTS));  // a link in its place
  if (!held && held.error().os_code() == ERROR_DIRECTORY) return fail(os_error(ERROR_ALREADY_EXISTS));  // a file
  return held;
}

Result<bool> HeldFolder::still_named() const {
  // Walked again as the service will find it, no reparse point passed.
  auto walked = walk(path_, impl_->trusted, impl_->service_sid);
  if (!walked) {
    if (walked.error().find<FolderWayRefused>() != nullptr) return false;
    const auto code = walked.error().os_code();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_DIRECTORY) return false;
    return fail(walked.error());
  }
  return walked->missing.empty() && walked->chain.back().impl().id == impl_->id;
}

namespace {

// walk_to_folder judging with `trusted`; what is made is for `service_sid`.
Result<WalkedFolder> walk_trusting(const std::filesystem::path& folder,
                                   std::shared_ptr<const TrustedAccounts> trusted, const std::string& service_sid,
                                   const RulesLookup& rules) {
  VI_ASSIGN(w, walk(folder, trusted, service_sid));
  const bool exists = w.missing.empty();
  std::filesystem::path top;
  const FolderPlace place = exists ? place_of(w.chain, top) : FolderPlace::Own;
  std::vector<WayFolder> chain;
  for (const HeldFolder& held : w.chain) {
    std::optional<Outsider> outsider = outsider_in(rules(held.path(), held.impl().handle()), Judged::WayFolder, *trusted);
    chain.push_back({held.path(), std::move(outsider), false});
  }
  std::optional<OpenWay> open = open_way(chain, w.missing, true);
  HeldFolder held = std::move(w.chain.back());
  std::filesystem::path real = held.path();
  if (exists) held.show_as(folder);
  return WalkedFolder{std::move(held), std::move(w.missing), std::move(real), place, std::move(top), std::move(open)};
}

}  // namespace

Result<WalkedFolder> walk_to_folder_with(const std::filesystem::path& folder, std::string_view account,
                                         const RulesLookup& rules) {
  return walk_trusting(folder, std::make_shared<const TrustedAccounts>(trusted_accounts(account)), account_sid(account),
                       rules);
}

Result<WalkedFolder> walk_to_folder(const std::filesystem::path& folder, std::string_view account) {
  return walk_to_folder_with(folder, account, system_rules);
}

Result<WalkedFolder> walk_to_own_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted) {
  return walk_trusting(folder, std::make_shared<const TrustedAccounts>(trusted), own_account_sid(), system_rules);
}

Result<std::string> read_file_in(const HeldFolder& folder, const std::filesystem::path& name) {
  VI_ASSIGN(file, open_in(folder.impl().handle(), name.native(), GENERIC_READ, kShareAll, FILE_NON_DIRECTORY_FILE));
  VI_ASSIGN(info, held_info(file.get()));
  // A link under the name: not the file that was checked.
  if (is_reparse(info.attributes)) return fail(not_regular_file());
  return read_all(file.get());
}

Result<void> write_atomic_in(const HeldFolder& folder, const std::filesystem::path& name, std::string_view bytes) {
  const HANDLE dir = folder.impl().handle();
  VI_ASSIGN(file, make_temp_in(dir, temp_sibling(name).native()));
  auto renamed = [&]() -> Result<void> {
    VI_TRY(write_all(file.get(), bytes));
    if (!FlushFileBuffers(file.get())) return fail(last_os_error());
    return rename_in(file.get(), dir, name.native());
  }();
  if (!renamed) {
    // Nothing of a failed write stays; the name goes when the handle closes.
    (void)delete_on_close(file.get());
    return renamed;
  }
  return file.close();
}

}  // namespace vi::platform
