#include "testing/folder_link.h"

#include <cstring>
#include <vector>

#include "platform/windows/win.h"

// After <windows.h>, whose types it uses.
#include <winioctl.h>

namespace vi::testing {
namespace {

namespace fs = std::filesystem;

// The mount-point form of a reparse buffer (the system's header for it is
// part of the driver kit).
struct MountPointHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  // Offsets are byte offsets from the start of the name area after the header. The substitute name
  // comes first, at offset 0.
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

// Reports the numeric Windows error code, not its text.
std::string last_error(const char* what) { return std::string(what) + " failed: " + std::to_string(GetLastError()); }

}  // namespace

// A junction: a folder with a mount-point reparse point naming `target`.
std::optional<std::string> make_folder_link(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return last_error("CreateDirectoryW");
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  // Each name's length in bytes, plus its NUL. For example, target C:\t gives 8 and 4 characters,
  // so (8+1+4+1)*2 = 28 bytes.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(MountPointHeader) + names);
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  // data_length leaves out the first 8 bytes (tag, data_length and reserved). It covers the four
  // offset and length words and the names.
  header.data_length = static_cast<WORD>(buffer.size() - 8);
  // Lengths leave out the NUL, which is still written after each name.
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + sizeof header + header.print_offset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));

  // Backup semantics is what allows a folder to be opened at all. Open-reparse-point opens the
  // folder itself rather than what it points to.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error("CreateFileW");
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                            &returned, nullptr);
  std::optional<std::string> error = ok ? std::nullopt : std::optional(last_error("FSCTL_SET_REPARSE_POINT"));
  CloseHandle(h);
  // If setting the reparse point fails, the empty folder is removed.
  if (error) RemoveDirectoryW(link.c_str());
  return error;
}

std::optional<std::string> folder_links_unavailable(const fs::path& folder) {
  const fs::path probe = folder / "vi-junction-probe";
  // The probe points at its own parent folder. Its attributes must then show a reparse point.
  if (auto why = make_folder_link(probe, folder)) return "no junction can be made here: " + *why;
  DWORD attributes = GetFileAttributesW(probe.c_str());
  // This removes only the junction, not the folder it names.
  RemoveDirectoryW(probe.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "a junction made here is no reparse point";
  }
  return std::nullopt;
}

}  // namespace vi::testing
