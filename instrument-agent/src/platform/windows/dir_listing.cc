#include "platform/dir_listing.h"

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/long_path.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/win.h"

namespace vi::platform {

struct DirListing::Impl {
  // The folder in its extended-length form, to which the names it lists are
  // joined as they are: the system's own reading of an ordinary path would
  // drop their trailing dots and spaces and reach another entry, or none.
  std::wstring dir;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds an entry not returned yet
  bool done = false;
  ~Impl() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::uint64_t join64(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

EntryInfo entry_info(DWORD attributes, DWORD reparse_tag, std::uint64_t size, const FILETIME& written) {
  EntryInfo info;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
    info.kind = EntryKind::Link;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = EntryKind::Folder;
  } else {
    info.kind = EntryKind::File;
  }
  info.size = size;
  info.mtime_ns = unix_ns_from_filetime(join64(written.dwHighDateTime, written.dwLowDateTime));
  return info;
}

// The entry as a directory search sees it: for files that cannot be opened
// even for their attributes. `path` is in the extended-length form.
Result<EntryInfo> searched_info(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return fail(last_os_error());
  FindClose(find);
  return entry_info(data.dwFileAttributes, data.dwReserved0, join64(data.nFileSizeHigh, data.nFileSizeLow),
                    data.ftLastWriteTime);
}

}  // namespace

DirListing::DirListing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;
DirListing::~DirListing() = default;

namespace {

// Lists the folder whose extended-length path is `dir`.
Result<std::unique_ptr<DirListing::Impl>> list(std::wstring dir) {
  auto impl = std::make_unique<DirListing::Impl>();
  impl->dir = std::move(dir);
  const std::wstring pattern = join_name(impl->dir, L"*");
  impl->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &impl->data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (impl->find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A folder with nothing in it at all (a drive's root has no "." entry).
    if (code == ERROR_FILE_NOT_FOUND && is_folder(std::filesystem::path(impl->dir))) {
      impl->done = true;
      return impl;
    }
    return fail(os_error(static_cast<int>(code)));
  }
  impl->pending = true;
  return impl;
}

}  // namespace

Result<DirListing> DirListing::open(const std::filesystem::path& dir) {
  VI_ASSIGN(impl, list(extended_path(dir)));
  return DirListing(std::move(impl));
}

Result<DirListing> DirListing::open_child(NativeStringView name, NativeStringView) const {
  VI_ASSIGN(impl, list(join_name(impl_->dir, name)));
  return DirListing(std::move(impl));
}

Result<std::optional<NativeStringView>> DirListing::next() {
  for (;;) {
    if (impl_->done) return std::optional<NativeStringView>();
    if (impl_->pending) {
      impl_->pending = false;
    } else if (!FindNextFileW(impl_->find, &impl_->data)) {
      DWORD code = GetLastError();
      impl_->done = true;
      if (code == ERROR_NO_MORE_FILES) return std::optional<NativeStringView>();
      return fail(os_error(static_cast<int>(code)));
    }
    const std::wstring_view name(impl_->data.cFileName);
    if (name == L"." || name == L"..") continue;
    return std::optional<NativeStringView>(name);
  }
}

Result<EntryInfo> DirListing::info(NativeStringView name, NativeStringView native) const {
  if (path_too_long(native)) {
    // No call takes the path: what the listing read of the entry is all
    // there is (no identity).
    const WIN32_FIND_DATAW& data = impl_->data;
    if (name != std::wstring_view(data.cFileName)) return fail(os_error(ERROR_FILENAME_EXCED_RANGE));
    return entry_info(data.dwFileAttributes, data.dwReserved0, join64(data.nFileSizeHigh, data.nFileSizeLow),
                      data.ftLastWriteTime);
  }
  const std::wstring path = join_name(impl_->dir, name);
  // Opened for no access at all, the reparse point itself rather than its
  // target: works on files that others hold open without sharing.
  HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) return searched_info(path);
    return fail(os_error(static_cast<int>(code)));
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) {
    Error e = last_os_error();
    CloseHandle(h);
    return fail(std::move(e));
  }
  DWORD tag = 0;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
      Error e = last_os_error();
      CloseHandle(h);
      return fail(std::move(e));
    }
    tag = tag_info.ReparseTag;
  }
  CloseHandle(h);
  EntryInfo info =
      entry_info(data.dwFileAttributes, tag, join64(data.nFileSizeHigh, data.nFileSizeLow), data.ftLastWriteTime);
  info.id = identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow);
  return info;
}

}  // namespace vi::platform
