#include "platform/dir_listing.h"

#include <memory>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/listing.h"
#include "platform/windows/long_path.h"
#include "platform/windows/reached.h"
#include "platform/windows/way.h"
#include "platform/windows/win.h"

#include <winternl.h>

// The folder listing of the system's native calls, which lists the folder that
// a handle holds (the Win32 directory search takes a path, whose names can be
// swapped for a junction between the search and the opens of what it found).
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                                               PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                               PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace vi::platform {

namespace {

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
// Some hundred entries per call; one such buffer per folder level of a walk.
constexpr std::size_t kBufferWords = 2048;

std::uint64_t join64(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

EntryInfo entry_info(DWORD attributes, DWORD reparse_tag, std::uint64_t size, std::uint64_t written) {
  EntryInfo info;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
    info.kind = EntryKind::Link;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = EntryKind::Folder;
  } else {
    info.kind = EntryKind::File;
  }
  info.size = size;
  info.mtime_ns = unix_ns_from_filetime(written);
  return info;
}

}  // namespace

struct DirListing::Impl {
  way::NodePtr dir;  // opened with way::kListRights
  // Records of FILE_FULL_DIR_INFORMATION, aligned as they must be.
  std::unique_ptr<std::uint64_t[]> buffer = std::make_unique_for_overwrite<std::uint64_t[]>(kBufferWords);
  std::size_t next = 0;  // the offset of the next record in `buffer`
  bool filled = false;   // `buffer` holds records from `next` on
  bool restart = true;
  bool done = false;
  // The record of the entry next() gave last: the listing's own record of it.
  const FILE_FULL_DIR_INFORMATION* current = nullptr;

  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(buffer.get()); }

  // What the listing read of the entry `name`, when it is the current one.
  Result<EntryInfo> recorded(std::wstring_view name) const {
    if (current == nullptr || name != std::wstring_view(current->FileName, current->FileNameLength / sizeof(wchar_t))) {
      return fail(os_error(ERROR_FILE_NOT_FOUND));
    }
    // The reparse tag stands in the field of the extended attributes' size.
    return entry_info(current->FileAttributes, current->EaSize, static_cast<std::uint64_t>(current->EndOfFile.QuadPart),
                      static_cast<std::uint64_t>(current->LastWriteTime.QuadPart));
  }
};

DirListing::DirListing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;
DirListing::~DirListing() = default;

namespace {

std::unique_ptr<DirListing::Impl> listing_of(way::NodePtr dir) {
  auto impl = std::make_unique<DirListing::Impl>();
  impl->dir = std::move(dir);
  return impl;
}

}  // namespace

Result<DirListing> list_folder(HANDLE dir) {
  Handle h(ReOpenFile(dir, way::kListRights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid()) return fail(last_os_error());
  return DirListing(listing_of(way::node_of(std::move(h))));
}

Result<DirListing> DirListing::open(const ReachedFolder& folder) {
  return list_folder(way::handle_of(*folder.impl().folder));
}

Result<DirListing> DirListing::open_child(NativeStringView name, NativeStringView) const {
  VI_ASSIGN(dir, way::open_plain(way::system_lookups(), *impl_->dir, name,
                                 way::Request{way::kListRights, way::Shape::Folder, true}));
  return DirListing(listing_of(std::move(dir)));
}

Result<std::optional<NativeStringView>> DirListing::next() {
  Impl& l = *impl_;
  for (;;) {
    if (l.done) return std::optional<NativeStringView>();
    if (!l.filled) {
      IO_STATUS_BLOCK io{};
      const NTSTATUS status =
          NtQueryDirectoryFile(way::handle_of(*l.dir), nullptr, nullptr, nullptr, &io, l.buffer.get(),
                               static_cast<ULONG>(kBufferWords * sizeof(std::uint64_t)), FileFullDirectoryInformation,
                               FALSE, nullptr, l.restart);
      l.restart = false;
      if (status == kNoMoreFiles || status == kNoSuchFile) {
        l.done = true;
        return std::optional<NativeStringView>();
      }
      if (status < 0) {
        l.done = true;
        return fail(os_error(static_cast<int>(RtlNtStatusToDosError(status))));
      }
      l.next = 0;
      l.filled = true;
    }
    l.current = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(l.bytes() + l.next);
    if (l.current->NextEntryOffset == 0) {
      l.filled = false;
    } else {
      l.next += l.current->NextEntryOffset;
    }
    const std::wstring_view name(l.current->FileName, l.current->FileNameLength / sizeof(wchar_t));
    if (name == L"." || name == L"..") continue;
    return std::optional<NativeStringView>(name);
  }
}

Result<EntryInfo> DirListing::info(NativeStringView name, NativeStringView native) const {
  // No call takes the path: what the listing read of the entry is all there
  // is (no identity).
  if (path_too_long(native)) return impl_->recorded(name);
  // Opened for its attributes only, the reparse point itself rather than
  // its target: works on files that others hold open without sharing.
  auto entry = way::system_lookups().open(*impl_->dir, name, way::Request{way::kPassRights, way::Shape::Any, true});
  if (!entry) {
    const std::optional<int> code = entry.error().os_code();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) return impl_->recorded(name);
    return fail(entry.error());
  }
  const HANDLE h = way::handle_of(**entry);
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return fail(last_os_error());
  DWORD tag = 0;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    VI_ASSIGN(kind, way::kind_of(h));
    tag = kind.tag;
  }
  EntryInfo info = entry_info(data.dwFileAttributes, tag, join64(data.nFileSizeHigh, data.nFileSizeLow),
                              join64(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
  info.id = identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow);
  return info;
}

}  // namespace vi::platform
