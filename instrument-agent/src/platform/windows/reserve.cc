#include "platform/reserve.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/replace_file.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

// Names drawn before giving up: a name is taken only by a collision of random
// names.
constexpr int kNameTries = 16;

HANDLE native(const OsHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

Result<void> rewind(HANDLE h) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return fail(last_os_error());
  return {};
}

}  // namespace

// Who may read the file follows the access rules of its folder, as for
// write_atomic.
Result<SpaceReserve> SpaceReserve::create(const std::filesystem::path& folder, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    VI_ASSIGN(name, new_reserve_name(prefix));
    const std::filesystem::path path = folder / name;
    // No sharing for writing: the room is this reserve's alone, and the
    // exclusive open of remove_abandoned_reserve fails while this handle is
    // open. Deletion is shared so that the file can be renamed and removed
    // while it is open.
    HANDLE h = CreateFileW(native_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && attempt < kNameTries) continue;
      return fail(os_error(static_cast<int>(code)));
    }
    return SpaceReserve(path, OsHandle(reinterpret_cast<std::intptr_t>(h)));
  }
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

Result<void> SpaceReserve::rename_over(const std::filesystem::path& target, std::string_view content) {
  const HANDLE h = native(handle_);
  auto written = [&]() -> Result<void> {
    VI_TRY(rewind(h));
    VI_TRY(write_all(h, content));
    if (!SetEndOfFile(h)) return fail(last_os_error());
    if (!FlushFileBuffers(h)) return fail(last_os_error());
    // Renamed while still held, as write_atomic renames its temporary file.
    return replace_target(h, path_, target);
  }();
  if (!written) {
    discard();
    return written;
  }
  path_.clear();  // it is the target now
  return {};
}

// The rename was written through to the disk.
Result<void> SpaceReserve::complete(const std::filesystem::path& /*target*/) { return handle_.close(); }

Result<bool> remove_abandoned_reserve(const std::filesystem::path& path) {
  // Shared with no one: while a live reserve's handle is open (for writing)
  // this open fails with a sharing violation. Deleted when closed; a link is
  // removed itself, never followed.
  Handle file(CreateFileW(native_path(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return false;
    }
    if (code == ERROR_ACCESS_DENIED && is_folder(path)) return false;
    return fail(os_error(static_cast<int>(code)));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  VI_TRY(file.close());
  return true;
}

Result<void> check_replaceable(const std::filesystem::path& target) {
  using namespace std::chrono;
  const std::wstring name = native_path(target);
  auto read_only = [&] {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  };
  // Another program's hold may be a moment's (a reader, or a writer
  // closing its file just after its own replace): it is given as long as a
  // replace gives it.
  const auto deadline = steady_clock::now() + seconds(2);
  auto pause = milliseconds(1);
  for (;;) {
    // For deletion, the link itself where it is one, as a replace reaches
    // it. Shared with no one, so it fails while any handle is open for data
    // or deletion, whatever that handle shares: a conservative stand-in for
    // what a replace cannot pass (one that shares no deletion). Handles open
    // for less take no part in sharing and do not show here; the replace
    // passes them (replace_target). The agent holds none of its own on the
    // files it replaces (its lock and its reserves are files of their own),
    // and its brief reads end within the wait.
    Handle file(CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.valid()) {
      if (read_only()) return fail("it is read-only");
      return {};
    }
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    if (code == ERROR_ACCESS_DENIED && read_only()) return fail("it is read-only");
    if (code != ERROR_SHARING_VIOLATION) return fail(os_error(static_cast<int>(code)));
    if (steady_clock::now() >= deadline) {
      return fail(os_error(static_cast<int>(code)).context("another program holds it open"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

Result<OsHandle> open_for_metadata(const std::filesystem::path& path, MetadataAccess access) {
  HANDLE h = CreateFileW(native_path(path).c_str(), access.windows_access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  return OsHandle(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace vi::platform
