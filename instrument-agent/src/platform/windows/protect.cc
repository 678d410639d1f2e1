#include "platform/protect.h"

#include <limits>

#include "platform/os_error.h"
#include "platform/os_words.h"
#include "platform/windows/win.h"

// after <windows.h>, which it needs
#include <wincrypt.h>

namespace vi::platform {
namespace {

DATA_BLOB blob_of(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Copies the system's output into our memory and releases the system's buffer.
std::string take(DATA_BLOB& out) {
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return copy;
}

bool too_big(std::string_view a, std::string_view b) {
  return a.size() > std::numeric_limits<DWORD>::max() || b.size() > std::numeric_limits<DWORD>::max();
}

}  // namespace

Result<std::string> dpapi_protect(std::string_view data, std::string_view entropy) {
  const std::string message = protect_failed_text(OsWords::windows, {});
  if (too_big(data, entropy)) return fail(os_error(ERROR_INVALID_PARAMETER).context(message));
  DATA_BLOB in = blob_of(data);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(last_os_error().context(message));
  }
  return take(out);
}

Result<std::string> dpapi_unprotect(std::string_view blob, std::string_view entropy) {
  const std::string message = unprotect_failed_text(OsWords::windows, {});
  if (too_big(blob, entropy)) return fail(os_error(ERROR_INVALID_PARAMETER).context(message));
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(last_os_error().context(message));
  }
  return take(out);
}

Result<void> check_protection() {
  VI_TRY(dpapi_protect("probe", "probe"));
  return {};
}

// The OS keeps the keys of each account, services' accounts included.
void set_protect_key_file(std::filesystem::path) {}
std::optional<std::filesystem::path> protect_key_file() { return std::nullopt; }
void set_system_key_folder(std::filesystem::path) {}
std::filesystem::path system_key_folder() { return {}; }
Result<void> prepare_key_place(std::string_view) { return {}; }

}  // namespace vi::platform
