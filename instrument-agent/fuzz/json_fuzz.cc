// The JSON reader under every record of the program: any text either reads as
// a value that survives its own written forms unchanged, or is refused with a
// position inside the text.
#include "base/json.h"
#include "fuzz_util.h"

using namespace vi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<json::Value> value = json::parse_value(text);

  // Skipping (how records pass over unknown members) checks form only, so it
  // accepts at least every text that reads as a value.
  json::Reader skipper(text);
  const bool skipped = skipper.skip() && skipper.finish();
  FUZZ_CHECK(skipped || !value);
  if (!skipped) fuzz::check_positioned(skipper.error().message(), text);

  if (!value) {
    fuzz::check_positioned(value.error().message(), text);
    return 0;
  }
  for (const std::string& written : {json::dump_compact(*value), json::dump_pretty(*value)}) {
    Result<json::Value> again = json::parse_value(written);
    FUZZ_CHECK_MSG(again.has_value(), written);
    FUZZ_CHECK_MSG(json::exact_equal(*value, *again), written);
  }
  FUZZ_CHECK(json::dump_compact(json::to_ordered(*value)) == json::dump_compact(*value));
  return 0;
}
