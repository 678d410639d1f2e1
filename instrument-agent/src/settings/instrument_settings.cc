#include "settings/instrument_settings.h"

namespace vi {

Result<void> save_instrument_settings(const std::filesystem::path& path, const AgentConfig& in_use) {
  Result<AgentConfig> on_disk = load_config(path);
  if (!on_disk) return save_config(path, in_use);
  on_disk->instrument = in_use.instrument;
  return save_config(path, *on_disk);
}

}  // namespace vi
