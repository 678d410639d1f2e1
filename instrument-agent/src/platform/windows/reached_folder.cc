#include "platform/reached_folder.h"

#include "platform/paths.h"
#include "platform/windows/reached.h"

namespace vi::platform {

Result<ReachedFolder> reach_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted) {
  const std::filesystem::path full = normal_path(absolute_path(folder));
  VI_ASSIGN(reached, way::reach(way::system_lookups(), full, folder, trusted));
  auto impl = std::make_unique<ReachedFolder::Impl>();
  impl->folder = std::move(reached.folder);
  return ReachedFolder(folder, std::move(impl), reached.id, std::move(reached.way));
}

}  // namespace vi::platform
