#include "platform/network_path.h"

#include "base/text.h"
#include "platform/windows/win.h"

namespace vi::platform {

bool is_network_path(const std::filesystem::path& folder) {
  const std::string text = path_to_text(folder);
  switch (windows_network_text(text)) {
    case NetworkText::Network:
      return true;
    case NetworkText::NotNetwork:
      return false;
    case NetworkText::DriveLetter:
      break;
  }
  // The drive's root, its letter as written: "Z:\".
  const wchar_t root[] = {static_cast<wchar_t>(windows_drive_letter(text).value_or('C')), L':', L'\\', L'\0'};
  return GetDriveTypeW(root) == DRIVE_REMOTE;
}

}  // namespace vi::platform
