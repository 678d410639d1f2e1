// config.json as a person or another program may leave it: loading either
// gives settings that validate, that save as a text loading again to the same
// settings, or refuses with a message; it never crashes.
#include "fuzz_util.h"
#include "settings/config.h"

using namespace vi;

namespace {

bool same_watch(const WatchConfig& a, const WatchConfig& b) {
  return a.folder == b.folder && a.remote_prefix == b.remote_prefix && a.recursive == b.recursive &&
         a.mode == b.mode && a.include == b.include && a.exclude == b.exclude && a.settle_secs == b.settle_secs;
}

bool same_config(const AgentConfig& a, const AgentConfig& b) {
  if (a.watches.size() != b.watches.size()) return false;
  for (std::size_t k = 0; k < a.watches.size(); ++k) {
    if (!same_watch(a.watches[k], b.watches[k])) return false;
  }
  return a.server == b.server && a.settle_secs == b.settle_secs && a.rescan_secs == b.rescan_secs &&
         a.poll_secs == b.poll_secs && a.heartbeat_secs == b.heartbeat_secs && a.max_single_put == b.max_single_put &&
         a.instrument == b.instrument;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<AgentConfig> loaded = load_config(fuzz::input_file("config.json", text));

  // Loading is reading the record, then validating it.
  Result<AgentConfig> read = json::parse(text, agent_config_record());
  if (!read) {
    FUZZ_CHECK(!loaded);
    FUZZ_CHECK(loaded.error().cause() != nullptr);
    fuzz::check_positioned(loaded.error().cause()->message(), text);
    return 0;
  }
  FUZZ_CHECK(loaded.has_value() == validate_config(*read).has_value());
  if (!loaded) return 0;
  FUZZ_CHECK(same_config(*loaded, *read));

  // Saved and loaded again: the same settings, and the same text. The one
  // known change: an instrument without an id is written with a null id.
  Result<std::string> saved = config_text(*loaded);
  FUZZ_CHECK(saved.has_value());
  Result<AgentConfig> again = load_config(fuzz::input_file("saved.json", *saved));
  FUZZ_CHECK_MSG(again.has_value(), *saved);
  AgentConfig expected = *loaded;
  if (expected.instrument && !expected.instrument->id) expected.instrument->id.emplace(nullptr);
  FUZZ_CHECK_MSG(same_config(*again, expected), *saved);
  Result<std::string> resaved = config_text(*again);
  FUZZ_CHECK(resaved.has_value() && *resaved == *saved);
  return 0;
}
