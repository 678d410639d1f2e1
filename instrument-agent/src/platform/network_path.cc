#include "platform/network_path.h"

namespace vi::platform {

NetworkText windows_network_text(std::string_view text) {
  if (text.starts_with("\\\\") || text.starts_with("//")) {
    if (text.starts_with("\\\\?\\")) {
      return text.size() >= 8 && text.substr(4, 4) == "UNC\\" ? NetworkText::Network : NetworkText::NotNetwork;
    }
    return NetworkText::Network;
  }
  if (text.size() > 1 && text[1] == ':') return NetworkText::DriveLetter;
  return NetworkText::NotNetwork;
}

}  // namespace vi::platform
