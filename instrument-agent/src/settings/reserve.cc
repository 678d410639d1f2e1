#include "settings/reserve.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace vi {

std::string reserve_name_prefix(const std::filesystem::path& target) {
  return "." + path_to_text(target.filename()) + ".reserve-";
}

Result<platform::SpaceReserve> reserve_space(const std::filesystem::path& target, std::uint64_t bytes,
                                             bool owner_only) {
  const std::string written = "write " + path_to_text(target);
  Result<platform::PathKind> kind = platform::path_kind(target);
  if (!kind) return fail(kind.error().context(written));
  // A rename cannot replace a folder; found only after the exchange, the
  // code would be spent for nothing.
  if (*kind == platform::PathKind::Other) return fail(path_to_text(target) + " is not a regular file");

  // A name of its own, never another writer's file.
  std::array<std::byte, 8> random{};
  VI_TRY(platform::fill_random(random));
  std::string name = reserve_name_prefix(target);
  for (std::byte b : random) name += fmt::format("{:02x}", static_cast<unsigned>(b));
  const std::filesystem::path folder = target.parent_path();

  Result<platform::SpaceReserve> reserve = platform::SpaceReserve::create(folder / name, owner_only);
  if (!reserve) return fail(reserve.error().context("cannot write in the data folder " + path_to_text(folder)));
  if (Result<void> filled = reserve->fill(bytes); !filled) return fail(filled.error().context(written));
  return reserve;
}

Result<void> write_from_reserve(platform::SpaceReserve reserve, const std::filesystem::path& target,
                                std::string_view content) {
  if (Result<void> replaced = reserve.replace(target, content); !replaced) {
    return fail(replaced.error().context("write " + path_to_text(target)));
  }
  return {};
}

}  // namespace vi
