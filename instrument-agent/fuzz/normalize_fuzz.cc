// The small text rules of the API client, fed anything a user may type as a
// server address or a server may send as a message.
#include "api/normalize.h"
#include "base/text.h"
#include "fuzz_util.h"

using namespace vi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // The trimmed address less its trailing slashes, nothing else changed.
  const std::string server = normalize_server(text);
  const std::string_view trimmed = trim(text);
  FUZZ_CHECK(trimmed.starts_with(server));
  FUZZ_CHECK(trimmed.substr(server.size()).find_first_not_of('/') == std::string_view::npos);
  FUZZ_CHECK(!server.ends_with('/'));

  // At most 500 characters; a cut text keeps a prefix and ends in U+2026.
  const std::string message = truncate_message(text);
  if (message == text) {
    if (is_valid_utf8(text)) FUZZ_CHECK(count_chars(text) <= 500);
  } else {
    FUZZ_CHECK(message.ends_with("\xE2\x80\xA6"));
    FUZZ_CHECK(text.starts_with(std::string_view(message).substr(0, message.size() - 3)));
    if (is_valid_utf8(text)) {
      FUZZ_CHECK(count_chars(text) > 500);
      FUZZ_CHECK(is_valid_utf8(message) && count_chars(message) == 500);
    }
  }
  return 0;
}
