#include "platform/folder_owner.h"

namespace vi::platform {

// A new file takes the folder's inherited permissions.
void create_for_folder_owner(const std::filesystem::path&) {}

}  // namespace vi::platform
