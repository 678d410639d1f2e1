#include "settings/reserve.h"

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/dir_listing.h"
#include "platform/fs.h"
#include "platform/reached_folder.h"
#include "platform/trust.h"

namespace vi {

std::string reserve_name_prefix(const std::filesystem::path& target) {
  return "." + path_to_text(target.filename()) + ".reserve-";
}

Result<platform::SpaceReserve> reserve_space(const std::filesystem::path& target, std::uint64_t bytes) {
  const std::string shown = path_to_text(target);
  Result<platform::PathKind> kind = platform::path_kind(target);
  if (!kind) return fail(kind.error().context("write " + shown));
  // A rename cannot replace a folder, nor a file that is marked or held
  // against it; found only after the exchange, the code would be spent for
  // nothing.
  if (*kind == platform::PathKind::Other) return fail(shown + " is not a regular file");
  if (Result<void> replaceable = platform::check_replaceable(target); !replaceable) {
    return fail(replaceable.error().context("cannot replace " + shown));
  }

  const std::filesystem::path folder = target.parent_path();
  Result<platform::SpaceReserve> reserve =
      platform::SpaceReserve::create(folder, reserve_name_prefix(target));
  if (!reserve) return fail(reserve.error().context("cannot write in the data folder " + path_to_text(folder)));
  if (Result<void> filled = reserve->fill(bytes); !filled) return fail(filled.error().context("write " + shown));
  return reserve;
}

void remove_abandoned_reserves(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const std::string prefix = reserve_name_prefix(target);
  const std::string aside_prefix = platform::moved_aside_prefix(target);
  Result<platform::ReachedFolder> held = platform::reach_folder(folder, platform::trusted_accounts());
  if (!held) return;
  Result<platform::DirListing> listing = platform::DirListing::open(*held);
  if (!listing) return;
  // Listed first, removed after: a folder is not changed while it is read.
  std::vector<std::filesystem::path> found;
  std::vector<std::filesystem::path> moved_aside;
  for (;;) {
    Result<std::optional<platform::NativeStringView>> name = listing->next();
    if (!name || !*name) break;
    const std::string text = native_to_text(**name);
    if (platform::is_reserve_name(text, prefix)) found.push_back(folder / std::filesystem::path(**name));
    if (platform::is_reserve_name(text, aside_prefix)) moved_aside.push_back(folder / std::filesystem::path(**name));
  }
  for (const std::filesystem::path& leftover : found) {
    ignore_error(platform::remove_abandoned_reserve(leftover),
                 "best effort: a reserve that cannot be removed now is tried again by the next call");
  }
  for (const std::filesystem::path& leftover : moved_aside) {
    ignore_error(platform::put_back_moved_aside(leftover, target),
                 "best effort: one that its holder still has open is tried again by the next call");
  }
}

Result<void> write_from_reserve(platform::SpaceReserve reserve, const std::filesystem::path& target,
                                std::string_view content) {
  if (Result<void> replaced = reserve.replace(target, content); !replaced) {
    return fail(replaced.error().context("write " + path_to_text(target)));
  }
  return {};
}

}  // namespace vi
