#include "testing/links.h"

#include <cstring>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/way.h"
#include "platform/windows/win.h"

#include <winioctl.h>

namespace vi::testing {

namespace {

namespace fs = std::filesystem;

// The mount-point form of a reparse buffer.
using MountPointHeader = platform::way::ReparseHeader;

std::string last_error_text() { return platform::last_os_error().message(); }

}  // namespace

std::optional<std::string> make_folder_link(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return "make the folder " + link.string() + ": " + last_error_text();
  const std::wstring print = platform::absolute_path(target).wstring();
  const std::wstring substitute = L"\\??\\" + print;
  // Both names in bytes, each followed by a NUL. data_length below leaves out the 8-byte head of
  // tag, length and reserved.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(MountPointHeader) + names);
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(buffer.size() - 8);
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + sizeof header + header.print_offset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));

  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::optional<std::string> why;
  if (h == INVALID_HANDLE_VALUE) {
    why = "open the folder " + link.string() + ": " + last_error_text();
  } else {
    DWORD returned = 0;
    if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                         &returned, nullptr)) {
      why = "make " + link.string() + " a junction: " + last_error_text();
    }
    CloseHandle(h);
  }
  // A junction the system made but does not follow is no junction either.
  std::error_code ec;
  // is_directory follows the junction, so a target the system cannot reach counts as a failure
  // here too.
  if (!why && !fs::is_directory(link, ec)) why = "the junction " + link.string() + " leads nowhere";
  // Every failure after the folder was created removes it again, so the link path is free once
  // more.
  if (why) RemoveDirectoryW(link.c_str());
  return why;
}

std::optional<std::string> make_folder_link_of_another(const fs::path&, const fs::path&) {
  return "a test cannot give a junction another owner here";
}

std::optional<MappedDrive> MappedDrive::map(const fs::path& folder, std::string& why) {
  const std::wstring target = platform::absolute_path(folder).wstring();
  // Tries M: through Y: in order and takes the first letter that has no root. For example, if M:
  // is in use, N: is tried next.
  for (wchar_t letter = L'M'; letter <= L'Y'; ++letter) {
    const std::wstring drive{letter, L':'};
    if (GetDriveTypeW((drive + L"\\").c_str()) != DRIVE_NO_ROOT_DIR) continue;
    // With flags 0 the letter is defined as a path to target. A failure ends the search instead of
    // moving on to the next letter.
    if (!DefineDosDeviceW(0, drive.c_str(), target.c_str())) {
      why = "map " + fs::path(drive).string() + ": " + last_error_text();
      return std::nullopt;
    }
    // Built before the check, so the early return below runs its destructor on the mapping.
    MappedDrive mapped(fs::path(drive + L"\\"), folder);
    // Wine records the mapping but reaches no file through it.
    if (GetFileAttributesW(mapped.root().c_str()) == INVALID_FILE_ATTRIBUTES) {
      why = "the drive " + fs::path(drive).string() + " maps to nothing that can be read here";
      return std::nullopt;
    }
    return mapped;
  }
  why = "no drive letter is free";
  return std::nullopt;
}

MappedDrive::~MappedDrive() {
  // An empty root means there is nothing to unmap.
  if (root_.empty()) return;
  // Takes the first two characters, such as "N:" from "N:\".
  const std::wstring drive = root_.wstring().substr(0, 2);
  // Exact match removes only the definition that names this folder, and no other one on the same
  // letter.
  DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive.c_str(),
                   platform::absolute_path(folder_).wstring().c_str());
}

std::optional<std::string> folder_links_unavailable(const fs::path& folder) {
  const fs::path probe = folder / "vi-junction-probe";
  std::optional<std::string> why = make_folder_link(probe, folder);
  // The probe points at its own parent, so a successful make means junctions work in this folder.
  if (!why) RemoveDirectoryW(probe.c_str());  // the junction, not its target
  return why;
}

std::optional<std::string> make_file_link(const fs::path&, const fs::path&) {
  return "a symbolic link to a file takes a privilege on Windows";
}

fs::path verbatim(const fs::path& path) {
  // Not made absolute by the system, which would drop the very dots and
  // spaces: the tests' paths are absolute already.
  std::wstring text = path.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  // A path that is already verbatim is returned as it is.
  if (text.starts_with(L"\\\\?\\")) return text;
  // A UNC path \\host\share becomes \\?\UNC\host\share.
  if (text.starts_with(L"\\\\")) return fs::path(L"\\\\?\\UNC\\" + text.substr(2));
  // Otherwise, for example, C:\x becomes \\?\C:\x.
  return fs::path(L"\\\\?\\" + text);
}

namespace {

// Removes what is in the folder whose verbatim path is `dir`, then the folder.
void remove_verbatim_tree(const std::wstring& dir) {
  WIN32_FIND_DATAW data{};
  // Lists entries through the \* pattern. A folder that cannot be listed still gets the final
  // RemoveDirectoryW.
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      // The self and parent entries are skipped; recursing into either would never end.
      if (name == L"." || name == L"..") continue;
      const std::wstring entry = dir + L"\\" + name;
      const DWORD attributes = data.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // Attributes are cleared first, because DeleteFileW refuses a read-only file.
        SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(entry.c_str());
      } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        RemoveDirectoryW(entry.c_str());  // the junction, not its target
      } else {
        // Recursion goes only into real folders, so a junction to an ancestor cannot cause a loop.
        remove_verbatim_tree(entry);
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // Errors are ignored throughout, and whatever cannot be removed is left in place.
  RemoveDirectoryW(dir.c_str());
}

}  // namespace

void remove_tree(const fs::path& path) {
  // The path is made absolute by the platform and then made verbatim, so names ending in dots or
  // spaces can still be reached.
  std::wstring dir = verbatim(platform::absolute_path(path)).wstring();
  while (dir.size() > 7 && dir.back() == L'\\') dir.pop_back();
  // The loop above trims trailing backslashes so that dir + L"\\*" has a single separator. A drive
  // root such as \\?\C:\, which is 7 characters, keeps its own backslash.
  remove_verbatim_tree(dir);
}

}  // namespace vi::testing
