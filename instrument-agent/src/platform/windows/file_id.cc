#include "platform/file_id.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opened for no access at all, following reparse points: works on folders
// and on files that others hold open without sharing.
HANDLE open_followed(const std::filesystem::path& path) {
  return CreateFileW(native_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

Result<FileId> id_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h, &data)) return fail(last_os_error());
  auto id = identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow);
  if (!id) return fail("the file system gives this file no identity");
  return *id;
}

// Where the system keeps the open folder, every junction, link and short name
// resolved, as an ordinary path (C:\... or \\server\share\...): the
// extended-length form's parents would end at the volume device, not at its
// root folder. The path as given, made absolute, when the system cannot say.
std::filesystem::path final_path(HANDLE h, const std::filesystem::path& given) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) break;
    if (n >= buffer.size()) {
      buffer.resize(n + 1);
      continue;
    }
    std::wstring text(buffer.data(), n);
    if (text.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + text.substr(8));
    if (text.starts_with(L"\\\\?\\") && text.size() >= 6 && text[5] == L':') {
      return std::filesystem::path(text.substr(4));
    }
    return std::filesystem::path(text);
  }
  return absolute_path(given);
}

}  // namespace

Result<FileId> file_id(const std::filesystem::path& path) {
  Handle h(open_followed(path));
  if (h.get() == INVALID_HANDLE_VALUE) return fail(last_os_error());
  return id_of(h.get());
}

bool lies_in(const std::filesystem::path& path, const FileId& folder) { return lies_in(path, std::span(&folder, 1)); }

bool lies_in(const std::filesystem::path& path, std::span<const FileId> folders) {
  const auto any = [folders](const FileId& id) {
    return std::find(folders.begin(), folders.end(), id) != folders.end();
  };
  std::filesystem::path real;
  {
    Handle h(open_followed(path));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    auto id = id_of(h.get());
    if (!id) return false;
    if (any(*id)) return true;
    real = final_path(h.get(), path);
  }
  // The final path holds no reparse point, so each of its parents is the
  // folder above.
  for (std::filesystem::path above = real.parent_path(); above != real; real = above, above = real.parent_path()) {
    auto id = file_id(above);
    if (!id) return false;
    if (any(*id)) return true;
  }
  return false;
}

std::optional<std::filesystem::path> short_form(const std::filesystem::path& path) {
  const std::wstring given = native_path(path);
  DWORD n = GetShortPathNameW(given.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buffer(n + 1);
  n = GetShortPathNameW(given.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  std::wstring text(buffer.data(), n);
  if (text == given) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace vi::platform
