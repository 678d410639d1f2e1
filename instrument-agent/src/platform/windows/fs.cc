#include "platform/fs.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/regular_file.h"
#include "platform/windows/replace_file.h"
#include "platform/windows/trust.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Removes what stands under the temporary name `temp`, itself and never
// what it leads to (a link or junction goes, its target stays). Opened
// shared for reading alone, so that a writer that holds the file (writing
// is not shared) or another writer removing it at the same moment turns
// this into a sharing violation, which the caller waits out. A folder there
// is not removed: kNotRegularFile. Errors: the system's, with their codes.
Result<void> remove_temp(const std::filesystem::path& temp) {
  Handle old(CreateFileW(native_path(temp).c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!old.valid()) return fail(last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(old.get(), &info)) return fail(last_os_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return fail(not_regular_file());
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(old.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return fail(last_os_error());
  }
  return {};
}

// Makes the temporary file anew for writing, shut to other writers: its
// sharing mode leaves out writing, so another writer's removal of it fails
// with a sharing violation and that writer waits its turn; readers and the
// rename (which needs delete sharing) are still let in. What stands under
// the name and is held by no writer (a file that a killed writer left, or
// one that someone put there) is removed first; the new file is made with
// an exclusive create, so one that appears again in between fails the
// write and nothing found there is ever written through or adopted.
Result<Handle> make_temp(const std::filesystem::path& temp) {
  using namespace std::chrono;
  // A writer holds the file only for one small write and flush; a much longer
  // hold is another program's, and its sharing violation is reported.
  const auto deadline = steady_clock::now() + seconds(60);
  auto pause = milliseconds(1);
  bool removed = false;
  for (;;) {
    Handle made(CreateFileW(native_path(temp).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (made.valid()) return made;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(os_error(static_cast<int>(err)));
    if (removed) return fail(os_error(static_cast<int>(err)).context(path_to_text(temp)));
    auto gone = remove_temp(temp);
    if (gone) {
      removed = true;
      continue;
    }
    if (is_not_regular_file(gone.error())) return fail(gone.error().context(path_to_text(temp)));
    // Gone since (another writer's, renamed), or held by a writer: again.
    const auto code = gone.error().os_code();
    const bool again = code == ERROR_FILE_NOT_FOUND || code == ERROR_SHARING_VIOLATION;
    if (!again || steady_clock::now() >= deadline) return fail(std::move(gone.error()));
    if (code == ERROR_FILE_NOT_FOUND) continue;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("tmp-write");
}

Result<std::string> read_file(const std::filesystem::path& path) {
  VI_ASSIGN(file, open_regular(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  return read_all(file.get());
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temp_sibling(target);
  VI_ASSIGN(file, make_temp(temp));
  auto renamed = [&]() -> Result<void> {
    VI_TRY(write_all(file.get(), bytes));
    if (!FlushFileBuffers(file.get())) return fail(last_os_error());
    // Renamed while still held, so no other writer can empty it in between.
    return replace_target(file.get(), temp, target);
  }();
  if (!renamed) {
    // Nothing of a failed write stays. Deleted while still held, so the name
    // is still this writer's file; it goes when the handle closes.
    (void)DeleteFileW(native_path(temp).c_str());
    return renamed;
  }
  return file.close();
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  VI_ASSIGN(file, open_regular(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  VI_TRY(write_all(file.get(), bytes));
  return file.close();
}

Result<PathKind> path_kind(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(native_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return fail(os_error(static_cast<int>(err)));
  }
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ? PathKind::Other : PathKind::File;
}

Result<void> create_directories(const std::filesystem::path& dir, NewFolder made) {
  if (dir.empty()) return {};
  // The rules go with the creation: a folder below ProgramData would
  // otherwise inherit rules that let every user add files to it, if only
  // for a moment. A folder on the way is as private as the data folder: one
  // that others may write would let them rename what is below it away.
  std::optional<PrivateRules> rules;
  if (made == NewFolder::Private) {
    const std::string own = own_account_sid();
    if (own.empty()) return fail(os_error(ERROR_NO_SUCH_USER));
    VI_ASSIGN(made_rules, PrivateRules::make(own, PrivateRules::Rights::Full));
    rules.emplace(std::move(made_rules));
  }
  SECURITY_ATTRIBUTES* attributes = rules ? rules->attributes() : nullptr;
  if (CreateDirectoryW(native_path(dir).c_str(), attributes)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      VI_TRY(platform::create_directories(parent, NewFolder::Private));
      if (CreateDirectoryW(native_path(dir).c_str(), attributes)) return {};
      err = GetLastError();
    }
  }
  if (is_folder(dir)) return {};
  return fail(os_error(static_cast<int>(err)));
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(native_path(path).c_str())) return fail(last_os_error());
  return {};
}

bool is_not_found(const Error& error) {
  auto code = error.find_os_code();
  if (!code) return false;
  switch (*code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

bool is_access_denied(const Error& error) {
  auto code = error.find_os_code();
  return code && *code == ERROR_ACCESS_DENIED;
}

}  // namespace vi::platform
