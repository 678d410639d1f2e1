// Storing the server's settings for this instrument into config.json while
// other writers (the watch commands of another process, a person editing the
// file) may have changed the rest of it since the agent loaded it.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "settings/config.h"

namespace vi {

// Writes `in_use.instrument` into the settings file at `path`: loads the file
// again just before writing, replaces only its `instrument` and saves it, so
// that what another writer stored since `in_use` was loaded stays. A missing
// file counts as the defaults, as for load_config. When the file cannot be
// loaded (unreadable, not settings JSON, refused by validation), `in_use` is
// saved whole instead, as it is when another account than `trusted` could
// change it (load_config's check of the agent's reads): nothing of such a
// file is taken. Errors: those of save_config; the file then keeps its
// earlier content. Not synchronised with other writers: the last one wins.
Result<void> save_instrument_settings(const std::filesystem::path& path, const AgentConfig& in_use,
                                      const platform::TrustedAccounts& trusted);

// Whether the server's settings `fresh` are those already held in `stored`,
// as far as config.json can tell: it writes an absent `id` and a JSON null
// alike, so settings read back from the file would otherwise never equal an
// answer without `id`, and every answer would be stored again. Every other
// member compares as InstrumentConfig's equality has it; absent `stored`
// differs from anything.
bool same_as_stored(const std::optional<InstrumentConfig>& stored, const InstrumentConfig& fresh);

}  // namespace vi
