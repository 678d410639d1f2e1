// Text of an answer body: the charset named by its Content-Type, looked up by
// the web's standard encoding labels, overridden by a byte-order mark, and
// decoded with replacement so that decoding never fails.
#pragma once

#include <string>
#include <string_view>

namespace vi {

// The canonical encoding name for a label ("latin1" -> "windows-1252",
// " UTF8 " -> "UTF-8"); "" for an unknown label.
std::string_view encoding_for_label(std::string_view label);

// The "charset" parameter of a Content-Type value when the value holds only
// tab and visible ASCII and parses as a media type; otherwise "utf-8".
std::string charset_of_content_type(std::string_view content_type);

// The body as UTF-8 text: a byte-order mark (EF BB BF on three bytes or more,
// FF FE, FE FF) wins over `label` and is dropped; an unknown label means
// UTF-8; malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace vi
