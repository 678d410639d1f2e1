#include "platform/network_path.h"

#include "base/text.h"
#include "platform/windows/win.h"

namespace vi::platform {

bool is_network_path(const std::filesystem::path& folder) {
  const std::wstring& native = folder.native();
  switch (windows_network_text(path_to_text(folder))) {
    case NetworkText::Network:
      return true;
    case NetworkText::NotNetwork:
      return false;
    case NetworkText::DriveLetter:
      break;
  }
  // The drive's root, first character as written: "Z:\".
  const wchar_t root[] = {native[0], L':', L'\\', L'\0'};
  return GetDriveTypeW(root) == DRIVE_REMOTE;
}

}  // namespace vi::platform
