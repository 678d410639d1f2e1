#include "platform/reached_folder.h"

#include "platform/paths.h"
#include "platform/windows/reached.h"

namespace vi::platform {

ReachedFolder::ReachedFolder(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}
ReachedFolder::ReachedFolder(ReachedFolder&&) noexcept = default;
ReachedFolder& ReachedFolder::operator=(ReachedFolder&&) noexcept = default;
ReachedFolder::~ReachedFolder() = default;

const std::optional<FileId>& ReachedFolder::id() const { return impl_->id; }
const std::vector<FileId>& ReachedFolder::way() const { return impl_->way; }

Result<ReachedFolder> reach_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted) {
  const std::filesystem::path full = normal_path(absolute_path(folder));
  VI_ASSIGN(reached, way::reach(way::system_lookups(), full, folder, trusted));
  auto impl = std::make_unique<ReachedFolder::Impl>();
  impl->folder = std::move(reached.folder);
  impl->id = reached.id;
  impl->way = std::move(reached.way);
  return ReachedFolder(folder, std::move(impl));
}

}  // namespace vi::platform
