#include "platform/reached_folder.h"

#include "base/text.h"

// Each system's Impl (posix/reached.h, windows/reached.h): the destructor and
// the moves need it whole.
#ifdef _WIN32
#include "platform/windows/reached.h"
#else
#include "platform/posix/reached.h"
#endif

namespace vi::platform {

ReachedFolder::ReachedFolder(std::filesystem::path path, std::unique_ptr<Impl> impl, std::optional<FileId> id,
                             std::vector<FileId> way)
    : path_(std::move(path)), impl_(std::move(impl)), id_(id), way_(std::move(way)) {}
ReachedFolder::ReachedFolder(ReachedFolder&&) noexcept = default;
ReachedFolder& ReachedFolder::operator=(ReachedFolder&&) noexcept = default;
ReachedFolder::~ReachedFolder() = default;

std::string reached_through_text(const std::filesystem::path& folder, const std::filesystem::path& link) {
  return path_to_text(folder) + " is reached through " + path_to_text(link) + ", a link that another account owns";
}

}  // namespace vi::platform
