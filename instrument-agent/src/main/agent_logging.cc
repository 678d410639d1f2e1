/*
 * Daily log files are written only when ensure_data_dirs accepts the data folder. Otherwise the
 * empty path turns file output off.
 */
#include "main/agent_logging.h"

#include "logging/log.h"
#include "platform/trust.h"
#include "settings/data_dir.h"

namespace vi {

void start_agent_logging(const std::filesystem::path& data_dir, bool console) {
  const bool taken = ensure_data_dirs(data_dir, platform::trusted_accounts()).has_value();
  log::init_logging(taken ? logs_path(data_dir) : std::filesystem::path(), console);
}

}  // namespace vi
