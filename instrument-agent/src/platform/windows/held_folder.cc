#include "platform/held_folder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/held.h"
#include "platform/windows/long_path.h"
#include "platform/windows/trust.h"
#include "platform/windows/win.h"

// After <windows.h>, with its settings.
#include <shlobj.h>

namespace vi::platform {

Result<Handle> open_held(const std::filesystem::path& path) {
  Handle h(CreateFileW(native_path(path).c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(last_os_error());
  return h;
}

Result<HeldInfo> held_info(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return fail(last_os_error());
  return HeldInfo{data.dwFileAttributes, data.nNumberOfLinks,
                  identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow)};
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_reparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Holds the folder `path` (opened as `h`) below `above`.
Result<HeldFolder> hold(std::filesystem::path path, Handle h, std::shared_ptr<const HeldNode> above,
                        std::shared_ptr<const TrustedAccounts> trusted) {
  VI_ASSIGN(info, held_info(h.get()));
  if (is_reparse(info.attributes) || !is_folder(info.attributes)) return fail("not a folder");
  if (!info.id) return fail("the file system gives this file no identity");
  auto impl = std::make_unique<HeldFolder::Impl>();
  impl->foreign = owned_by_another(h.get(), *trusted);
  impl->id = *info.id;
  impl->node = std::make_shared<const HeldNode>(HeldNode{std::move(h), std::move(above)});
  impl->trusted = std::move(trusted);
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
  wchar_t buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                   L"ProfilesDirectory", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, buffer,
                   &size) == ERROR_SUCCESS) {
    return std::filesystem::path(buffer);
  }
  std::filesystem::path own = shell_folder(CSIDL_PROFILE);
  return own.empty() ? own : own.parent_path();
}

struct Walk {
  std::vector<HeldFolder> chain;  // the root first
  std::vector<std::filesystem::path> missing;
};

Result<Walk> walk(const std::filesystem::path& folder, std::shared_ptr<const TrustedAccounts> trusted) {
  const std::filesystem::path full = normal_path(absolute_path(folder));
  const PathParts<wchar_t> parts = split_path(full.native(), PathStyle::Windows);
  std::filesystem::path here;
  const auto& prefix = parts.prefix_parts;
  switch (parts.prefix) {
    case PathPrefix::Disk:
      here = prefix.at(0) + L":\\";
      break;
    case PathPrefix::Unc:
      here = L"\\\\" + prefix.at(0) + L"\\" + prefix.at(1) + L"\\";
      break;
    case PathPrefix::VerbatimDisk:
      here = L"\\\\?\\" + prefix.at(0) + L":\\";
      break;
    case PathPrefix::VerbatimUnc:
      here = L"\\\\?\\UNC\\" + prefix.at(0) + L"\\" + prefix.at(1) + L"\\";
      break;
    default:
      return fail(os_error(ERROR_BAD_PATHNAME).context("open " + path_to_text(folder)));
  }
  Walk w;
  {
    auto h = open_held(here);
    if (!h) return fail(h.error().context("open " + path_to_text(here)));
    VI_ASSIGN(root, hold(here, std::move(*h), nullptr, trusted));
    w.chain.push_back(std::move(root));
  }
  std::vector<std::filesystem::path> names(parts.names.begin(), parts.names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    here /= names[i];
    auto h = open_held(here);
    if (!h) {
      auto code = h.error().os_code();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        w.missing.assign(names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
        return w;
      }
      return fail(h.error().context("open " + path_to_text(here)));
    }
    VI_ASSIGN(info, held_info(h->get()));
    if (is_reparse(info.attributes)) {
      return fail(Error::with_payload(path_to_text(here) + " is a link or junction",
                                      FolderWayRefused(FolderWayRefused::Why::ReparsePoint, here)));
    }
    if (!is_folder(info.attributes)) {
      return fail(os_error(i + 1 == names.size() ? ERROR_ALREADY_EXISTS : ERROR_DIRECTORY)
                      .context("create " + path_to_text(folder)));
    }
    auto held = hold(here, std::move(*h), w.chain.back().impl().node, trusted);
    if (!held) return fail(held.error().context("open " + path_to_text(here)));
    w.chain.push_back(std::move(*held));
  }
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

}  // namespace

HeldFolder::HeldFolder(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

std::filesystem::path HeldFolder::inside() const { return path_; }

bool HeldFolder::foreign_owner() const { return impl_->foreign; }

Result<std::vector<HeldEntry>> HeldFolder::entries() const {
  WIN32_FIND_DATAW data{};
  HANDLE find =
      FindFirstFileExW(native_path(path_ / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::filesystem::path> names;
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return fail(last_os_error());
  } else {
    do {
      const std::wstring_view name(data.cFileName);
      if (name != L"." && name != L"..") names.emplace_back(name);
    } while (FindNextFileW(find, &data));
    Error ended = last_os_error();
    FindClose(find);
    if (ended.os_code() != ERROR_NO_MORE_FILES) return fail(std::move(ended));
  }
  std::vector<HeldEntry> out;
  for (std::filesystem::path& name : names) {
    auto h = open_held(path_ / name);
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
    entry.foreign_owner = owned_by_another(h->get(), *impl_->trusted);
    entry.name = std::move(name);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const HeldEntry& a, const HeldEntry& b) { return path_to_text(a.name) < path_to_text(b.name); });
  return out;
}

Result<HeldFolder> HeldFolder::open_folder(const std::filesystem::path& name) const {
  VI_ASSIGN(h, open_held(path_ / name));
  return hold(path_ / name, std::move(h), impl_->node, impl_->trusted);
}

Result<HeldFolder> HeldFolder::make_folder(const std::filesystem::path& name) const {
  if (!CreateDirectoryW(native_path(path_ / name).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(last_os_error());
  }
  auto held = open_folder(name);
  if (!held && !held.error().os_code()) return fail(os_error(ERROR_ALREADY_EXISTS));  // a file or a link in its place
  return held;
}

Result<bool> HeldFolder::still_named() const {
  Handle h(CreateFileW(native_path(path_).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return fail(os_error(static_cast<int>(code)));
  }
  VI_ASSIGN(info, held_info(h.get()));
  return !is_reparse(info.attributes) && info.id == impl_->id;
}

Result<WalkedFolder> walk_to_folder(const std::filesystem::path& folder, std::string_view account) {
  VI_ASSIGN(w, walk(folder, std::make_shared<const TrustedAccounts>(trusted_accounts(account))));
  const bool exists = w.missing.empty();
  std::filesystem::path top;
  const FolderPlace place = exists ? place_of(w.chain, top) : FolderPlace::Own;
  HeldFolder held = std::move(w.chain.back());
  std::filesystem::path real = held.path();
  if (exists) held.show_as(folder);
  return WalkedFolder{std::move(held), std::move(w.missing), std::move(real), place, std::move(top), {}};
}

}  // namespace vi::platform
