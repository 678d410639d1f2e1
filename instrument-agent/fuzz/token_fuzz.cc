// token.bin as found in the data folder: a damaged, foreign or hand-made file
// is refused with a message, never a crash. The protection layer works under
// a fixed test key in the scratch folder (never the account's own key), so
// the seed corpus can hold files that open, and their mutations reach the
// decryption itself.
#include "base/text.h"
#include "fuzz_util.h"
#include "platform/protect.h"
#include "settings/token.h"

using namespace vi;

namespace {

constexpr std::string_view kMagic = "WQM1";

// The key the seeds of corpus/token were made with: 32 bytes 0x00, 0x01, ... 0x1f.
void use_test_key() {
  std::string key;
  for (int k = 0; k < 32; ++k) key += static_cast<char>(k);
  const std::filesystem::path path = fuzz::input_file("protect.key", key);
  platform::set_protect_key_file(path);
  if (platform::protect_key_file() != path) fuzz::broken("the test key is not in use", __FILE__, __LINE__, {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  use_test_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::filesystem::path path = fuzz::input_file("token.bin", bytes);

  // The file as it is.
  Result<std::optional<std::string>> token = read_token(path);
  if (token) {
    FUZZ_CHECK(token->has_value());
    FUZZ_CHECK(bytes.starts_with(kMagic));
    FUZZ_CHECK(is_valid_utf8(**token));
    Result<std::string> opened = platform::dpapi_unprotect(bytes.substr(kMagic.size()), kTokenEntropy);
    FUZZ_CHECK(opened.has_value() && *opened == **token);
  } else {
    FUZZ_CHECK_MSG(token.error().chain().starts_with(path_to_text(path)), token.error().chain());
  }

  // The input as a token, protected and stored as the agent stores it: it
  // reads back unchanged when it is text, and is refused otherwise.
  Result<std::string> blob = platform::dpapi_protect(bytes, kTokenEntropy);
  FUZZ_CHECK(blob.has_value());
  Result<std::optional<std::string>> back = read_token(fuzz::input_file("stored.bin", std::string(kMagic) + *blob));
  if (is_valid_utf8(bytes)) {
    FUZZ_CHECK(back.has_value() && back->has_value() && **back == bytes);
  } else {
    FUZZ_CHECK_MSG(!back && back.error().chain().ends_with(": not a token"), back ? "" : back.error().chain());
  }
  return 0;
}
