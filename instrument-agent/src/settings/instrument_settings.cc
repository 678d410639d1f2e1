#include "settings/instrument_settings.h"

namespace vi {

Result<void> save_instrument_settings(const std::filesystem::path& path, const AgentConfig& in_use,
                                      const platform::TrustedAccounts& trusted) {
  Result<AgentConfig> on_disk = load_config(path, trusted);
  if (!on_disk) return save_config(path, in_use);
  on_disk->instrument = in_use.instrument;
  return save_config(path, *on_disk);
}

bool same_as_stored(const std::optional<InstrumentConfig>& stored, const InstrumentConfig& fresh) {
  if (!stored) return false;
  if (stored->id.has_value() == fresh.id.has_value()) return *stored == fresh;
  // One side has no id: equal when the other's is null and all else is.
  InstrumentConfig a = *stored;
  InstrumentConfig b = fresh;
  if (!a.id) a.id = json::Value(nullptr);
  if (!b.id) b.id = json::Value(nullptr);
  return a == b;
}

}  // namespace vi
