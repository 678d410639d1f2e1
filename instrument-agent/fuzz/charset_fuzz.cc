// Decoding an answer body by its Content-Type charset: any header and any
// bytes give valid UTF-8 and never fail.
//
// Input: the Content-Type value (or a bare label) on the first line, then the
// body's bytes.
#include "api/charset.h"
#include "base/text.h"
#include "fuzz_util.h"

using namespace vi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view header = input.substr(0, cut);
  const std::string_view bytes = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const std::string charset = charset_of_content_type(header);
  for (std::string_view label : {std::string_view(charset), header}) {
    const std::string text = decode_text(bytes, label);
    FUZZ_CHECK_MSG(is_valid_utf8(text), label);
    // A UTF-8 byte-order mark wins over any label.
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(text == repair_utf8(bytes.substr(3)));
  }

  // Labels are matched without regard to ASCII case or surrounding blanks.
  const std::string_view encoding = encoding_for_label(header);
  std::string shouted(header);
  for (char& c : shouted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  FUZZ_CHECK(encoding_for_label(" \t" + shouted + "\r\n") == encoding);

  // The repair of UTF-8 that decoding ends in gives valid text, and leaves
  // valid text as it is.
  const std::string repaired = repair_utf8(input);
  FUZZ_CHECK(is_valid_utf8(repaired));
  if (is_valid_utf8(input)) FUZZ_CHECK(repaired == input);
  return 0;
}
