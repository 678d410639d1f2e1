#include "platform/held_folder.h"

namespace vi::platform {

std::optional<OpenWay> open_way(const std::vector<WayFolder>& chain, const std::vector<std::filesystem::path>& missing,
                                bool ends_the_way) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    const bool itself = ends_the_way && last && missing.empty();
    if (chain[i].outsider) return OpenWay{chain[i].path, itself, chain[i].outsider, {}};
    if (!chain[i].shared) continue;
    // What lies directly in it: the next folder of the chain, or the first
    // one still to be made.
    if (!last) return OpenWay{chain[i + 1].path, ends_the_way && i + 2 == chain.size() && missing.empty(), {},
                              chain[i].path};
    if (ends_the_way && !missing.empty()) {
      return OpenWay{chain[i].path / missing.front(), missing.size() == 1, {}, chain[i].path};
    }
  }
  return std::nullopt;
}

}  // namespace vi::platform
