#include "platform/reserve.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "platform/random.h"

namespace vi::platform {
namespace {

constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::mutex g_after_rename_mutex;
AfterRename g_after_rename;

Result<void> run_after_rename(const std::filesystem::path& target) {
  AfterRename after;
  {
    std::lock_guard lock(g_after_rename_mutex);
    after = g_after_rename;
  }
  return after ? after(target) : Result<void>();
}

}  // namespace

void set_after_rename(AfterRename after_rename) {
  std::lock_guard lock(g_after_rename_mutex);
  g_after_rename = std::move(after_rename);
}

Result<void> SpaceReserve::replace(const std::filesystem::path& target, std::string_view content) {
  VI_TRY(rename_over(target, content));
  Result<void> completed = complete(target);
  if (completed) completed = run_after_rename(target);
  if (!completed) {
    return fail(completed.error().context("the new content is in place, but the replacement did not complete",
                                          NewContentInPlace()));
  }
  return {};
}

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

std::string moved_aside_prefix(const std::filesystem::path& target) {
  return "." + path_to_text(target.filename()) + ".replaced-";
}

bool is_reserve_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return digits.size() == kRandomDigits && digits.find_first_not_of(kHexDigits) == std::string_view::npos;
}

}  // namespace vi::platform
