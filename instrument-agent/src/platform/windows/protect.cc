#include "platform/protect.h"

#include <limits>

#include "platform/os_error.h"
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
  const std::string message = "DPAPI could not encrypt the token";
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
  const std::string message =
      "DPAPI could not decrypt the token (it belongs to another Windows account, or this account's keys changed)";
  if (too_big(blob, entropy)) return fail(os_error(ERROR_INVALID_PARAMETER).context(message));
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(last_os_error().context(message));
  }
  return take(out);
}

// The OS keeps the keys of each account.
void set_protect_key_file(std::filesystem::path) {}
std::optional<std::filesystem::path> protect_key_file() { return std::nullopt; }

}  // namespace vi::platform
