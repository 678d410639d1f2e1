#include "platform/reserve.h"

#include <array>
#include <cstddef>

#include "platform/random.h"

namespace vi::platform {
namespace {

constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

Result<std::string> new_reserve_name(std::string_view prefix) {
  std::array<std::byte, kRandomDigits / 2> random{};
  VI_TRY(fill_random(random));
  std::string name(prefix);
  for (std::byte b : random) {
    const auto value = static_cast<unsigned>(b);
    name += kHexDigits[value >> 4];
    name += kHexDigits[value & 0xf];
  }
  return name;
}

bool is_reserve_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return digits.size() == kRandomDigits && digits.find_first_not_of(kHexDigits) == std::string_view::npos;
}

}  // namespace vi::platform
