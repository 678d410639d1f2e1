#include "platform/dir_listing.h"

namespace vi::platform {

Result<std::vector<NativeString>> DirListing::rest() {
  std::vector<NativeString> names;
  for (;;) {
    VI_ASSIGN(name, next());
    if (!name) return names;
    names.emplace_back(*name);
  }
}

}  // namespace vi::platform
