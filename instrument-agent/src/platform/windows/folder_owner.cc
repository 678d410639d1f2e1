#include "platform/folder_owner.h"

namespace vi::platform {

// A new file takes the rules that its folder hands down.
void create_private_file(const std::filesystem::path&) {}

}  // namespace vi::platform
