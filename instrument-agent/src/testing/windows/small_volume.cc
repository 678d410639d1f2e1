#include "testing/small_volume.h"

#include <system_error>

namespace vi::testing {
namespace {

constexpr const char* kUnavailable = "a test cannot make a small volume on Windows";

}  // namespace

std::optional<std::string> small_volume_unavailable() { return std::string(kUnavailable); }

Result<SmallVolume> SmallVolume::mount(const std::filesystem::path&, std::uint64_t) { return fail(kUnavailable); }

SmallVolume::~SmallVolume() = default;

Result<void> limit_file_size(std::uint64_t) { return fail("Windows has no limit on the size of a process's files"); }

Ballast::~Ballast() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Result<void> Ballast::fill() { return fail(kUnavailable); }

Result<void> Ballast::release(std::uint64_t) { return fail(kUnavailable); }

}  // namespace vi::testing
