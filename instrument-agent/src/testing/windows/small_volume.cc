/*
 * Windows side of the test helpers for small volumes, file size limits and ballast files. Only
 * allocated_bytes does real work: it opens the file for attributes and reads the file's allocation
 * size. Mounting, limiting file size, filling ballast and releasing ballast each fail with a fixed
 * reason, and small_volume_unavailable hands that same reason to callers.
 */
#include "testing/small_volume.h"

#include <system_error>

#include "platform/os_error.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/win.h"

namespace vi::testing {
namespace {

constexpr const char* kUnavailable = "a test cannot make a small volume on Windows";

}  // namespace

Result<std::uint64_t> allocated_bytes(const std::filesystem::path& file) {
  // Attributes only, sharing everything: the file may be open for writing.
  platform::Handle h(CreateFileW(platform::native_path(file).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(platform::last_os_error());
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileStandardInfo, &info, sizeof info)) {
    return fail(platform::last_os_error());
  }
  // AllocationSize is the space set aside for the file on disk, which can differ from the file's
  // length.
  return static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
}

std::optional<std::string> small_volume_unavailable() { return std::string(kUnavailable); }

Result<SmallVolume> SmallVolume::mount(const std::filesystem::path&, std::uint64_t) { return fail(kUnavailable); }

SmallVolume::~SmallVolume() = default;

Result<void> limit_file_size(std::uint64_t) { return fail("Windows has no limit on the size of a process's files"); }

Ballast::~Ballast() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, and a ballast path that was never
  // created is simply left as it is.
  std::filesystem::remove(path_, ignored);
}

Result<void> Ballast::fill() { return fail(kUnavailable); }

Result<void> Ballast::release(std::uint64_t) { return fail(kUnavailable); }

}  // namespace vi::testing
