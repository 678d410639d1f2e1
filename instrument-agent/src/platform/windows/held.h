// What holds a HeldFolder on Windows, for the platform's own code that acts
// through it (Windows only).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  // The service's account, given the folders that are made for it; empty
  // when the system knows no such account.
  std::string service_sid;

  HANDLE handle() const { return node->handle.get(); }
};

// Opens the entry `name` of the folder open as `dir` as a folder is held, or
// an entry of one is checked: the reparse point itself, never its target,
// with way::kHoldRights and way::kShareHeld (so that the hold stands against
// a rename or a removal), relative to the handle and by the name exactly as
// written (trailing dots and spaces included), never by a path. Errors: the
// system's.
Result<Handle> open_held_in(HANDLE dir, const std::wstring& name);

// The same, shared for everything, with `access` alone: an entry looked at,
// not held.
Result<Handle> open_entry_in(HANDLE dir, const std::wstring& name, ACCESS_MASK access);

// The owner and access rules of the folder `path`, held open as `h`, as the
// walk reads them for the way rule; tests put a fake of the system's lookup
// in (Wine keeps no owners or rules).
using RulesLookup = std::function<Result<AccessRules>(const std::filesystem::path& path, HANDLE h)>;

// walk_to_folder with the rules of the folders on the way from `rules`.
Result<WalkedFolder> walk_to_folder_with(const std::filesystem::path& folder, std::string_view account,
                                         const RulesLookup& rules);

// The folder of the users' profiles as the system's registry names it
// (REG_EXPAND_SZ expanded); none when it cannot be read.
std::optional<std::filesystem::path> registry_profiles_folder();

// What a handle opened by open_held_in refers to.
struct HeldInfo {
  DWORD attributes = 0;
  std::uint64_t links = 1;
  std::optional<FileId> id;
};
Result<HeldInfo> held_info(HANDLE h);

}  // namespace vi::platform
