#include "platform/service_manager.h"

#include <string>

#include "platform/os_error.h"
#include "platform/windows/win.h"

namespace vi::platform {
namespace {

constexpr const char* kWinapiError = "IO error in winapi call";

Error winapi_error(DWORD code) { return os_error(static_cast<int>(code)).context(kWinapiError); }

// A service manager handle closed when dropped.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  Result<std::uint32_t> query_state(std::string_view name) override {
    std::wstring wide_name(name.begin(), name.end());  // service names are ASCII
    SC_HANDLE service_handle = nullptr;
    {
      ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      if (manager.get() == nullptr) return std::unexpected(winapi_error(GetLastError()));
      service_handle = OpenServiceW(manager.get(), wide_name.c_str(), SERVICE_QUERY_STATUS);
      if (service_handle == nullptr) {
        DWORD code = GetLastError();
        return std::unexpected(Error::with_payload(kWinapiError, ServiceNotOpened(static_cast<int>(code))));
      }
    }
    ScHandle service(service_handle);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed)) {
      return std::unexpected(winapi_error(GetLastError()));
    }
    return static_cast<std::uint32_t>(status.dwCurrentState);
  }
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() { return std::make_unique<WindowsServiceManager>(); }

}  // namespace vi::platform
