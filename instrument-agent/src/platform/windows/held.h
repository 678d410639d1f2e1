// What holds a HeldFolder on Windows, for the platform's own code that acts
// through it (Windows only).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/file_id.h"
#include "platform/held_folder.h"
#include "platform/trust.h"
#include "platform/windows/handle.h"

namespace vi::platform {

// One folder held open without FILE_SHARE_DELETE, and the folder above it,
// held as long as any folder below it is.
struct HeldNode {
  Handle handle;
  std::shared_ptr<const HeldNode> above;
};

struct HeldFolder::Impl {
  std::shared_ptr<const HeldNode> node;
  FileId id;
  bool foreign = false;
  std::shared_ptr<const TrustedAccounts> trusted;
};

// Opens `path` as a folder is held, or an entry of one is checked: the
// reparse point itself, never its target, for reading (so that the hold
// stands against a rename or a removal) and for its owner; shared for
// reading and writing but not for deletion. Errors: the system's.
Result<Handle> open_held(const std::filesystem::path& path);

// What a handle opened by open_held refers to.
struct HeldInfo {
  DWORD attributes = 0;
  std::uint64_t links = 1;
  std::optional<FileId> id;
};
Result<HeldInfo> held_info(HANDLE h);

}  // namespace vi::platform
