#include "platform/reserve.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows/long_path.h"
#include "platform/windows/replace_file.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

HANDLE native(const OsHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

Result<void> rewind(HANDLE h) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return fail(last_os_error());
  return {};
}

}  // namespace

// Who may read the file follows the access rules of its folder, as for
// write_atomic_private.
Result<SpaceReserve> SpaceReserve::create(const std::filesystem::path& path, bool /*owner_only*/) {
  // No sharing for writing: the room is this reserve's alone. Deletion is
  // shared so that the file can be renamed and removed while it is open.
  HANDLE h = CreateFileW(native_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  return SpaceReserve(path, OsHandle(reinterpret_cast<std::intptr_t>(h)));
}

SpaceReserve::SpaceReserve(SpaceReserve&& other) noexcept
    : path_(std::exchange(other.path_, {})), handle_(std::move(other.handle_)) {}

SpaceReserve::~SpaceReserve() { discard(); }

void SpaceReserve::discard() {
  // Deleted while still held: the name goes when the handle closes.
  if (!path_.empty()) (void)DeleteFileW(native_path(path_).c_str());
  path_.clear();
  handle_.reset();
}

Result<void> SpaceReserve::fill(std::uint64_t bytes) {
  const HANDLE h = native(handle_);
  VI_TRY(rewind(h));
  // Real bytes: clusters that are written are the file's, and writing over
  // them later asks the volume for nothing.
  const std::string zeros(64 * 1024, '\0');
  while (bytes > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
    VI_TRY(write_all(h, std::string_view(zeros).substr(0, chunk)));
    bytes -= chunk;
  }
  if (!FlushFileBuffers(h)) return fail(last_os_error());
  return {};
}

Result<void> SpaceReserve::replace(const std::filesystem::path& target, std::string_view content) {
  const HANDLE h = native(handle_);
  auto written = [&]() -> Result<void> {
    VI_TRY(rewind(h));
    VI_TRY(write_all(h, content));
    if (!SetEndOfFile(h)) return fail(last_os_error());
    if (!FlushFileBuffers(h)) return fail(last_os_error());
    // Renamed while still held, as write_atomic renames its temporary file.
    return replace_target(path_, target);
  }();
  if (!written) {
    discard();
    return written;
  }
  path_.clear();  // it is the target now
  return handle_.close();
}

}  // namespace vi::platform
