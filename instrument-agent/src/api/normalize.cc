/*
 * Cleans up the server address and caps messages at a fixed character count.
 */
#include "api/normalize.h"

#include "base/text.h"

namespace vi {

std::string normalize_server(std::string_view server) {
  std::string_view s = trim(server);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string truncate_message(std::string_view message) {
  constexpr std::size_t kMax = 500;
  std::size_t chars = 0, pos = 0, cut = 0;
  while (pos < message.size()) {
    decode_utf8(message, pos);
    // cut marks the byte end of the 499th character. The text is cut only once a 501st character
    // appears, so exactly 500 characters stay whole.
    if (++chars == kMax - 1) cut = pos;
    if (chars > kMax) {
      std::string out(message.substr(0, cut));
      out += "\xE2\x80\xA6";  // U+2026
      return out;
    }
  }
  return std::string(message);
}

}  // namespace vi
