#include "platform/change_notifier.h"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/long_path.h"
#include "platform/windows/win.h"

namespace vi::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr std::size_t kBufferBytes = 64 * 1024;  // the most a network share hands back at once

class DirectoryNotifier final : public ChangeNotifier {
 public:
  DirectoryNotifier(Callback callback, HANDLE stop) : callback_(std::move(callback)), stop_(stop) {}

  ~DirectoryNotifier() override {
    if (thread_.joinable()) {
      SetEvent(stop_);
      thread_.join();
    }
    if (dir_ != INVALID_HANDLE_VALUE) CloseHandle(dir_);
    if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
    CloseHandle(stop_);
  }

  Result<void> watch(const std::filesystem::path& path, bool recursive) override {
    if (thread_.joinable()) return fail("already watching");
    DWORD attributes = GetFileAttributesW(native_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_os_error());
    std::filesystem::path folder = path;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // A single file: its folder is watched and only its own name counts.
      folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
      only_name_ = fold_name(path.filename().native());
      file_only_ = true;
      recursive = false;
    }
    recursive_ = recursive;
    dir_ = CreateFileW(native_path(folder).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) return fail(last_os_error());
    overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped_.hEvent == nullptr) return fail(last_os_error());
    buffer_.resize(kBufferBytes / sizeof(DWORD));
    // The first request is made here, so a folder that cannot be watched (a
    // share without notifications) fails now rather than on the thread.
    if (!request()) return fail(last_os_error());
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  bool request() {
    ResetEvent(overlapped_.hEvent);
    return ReadDirectoryChangesW(dir_, buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(DWORD)),
                                 recursive_ ? TRUE : FALSE, kChanges, nullptr, &overlapped_, nullptr) != 0;
  }

  void deliver(const Result<void>& event) {
    try {
      callback_(event);
    } catch (...) {
      // The callback's failure must not end the notifier's thread.
    }
  }

  void deliver_records(DWORD bytes) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      if (!file_only_ ||
          fold_name(NativeStringView(record->FileName, record->FileNameLength / sizeof(WCHAR))) == only_name_) {
        deliver({});
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }

  void run() {
    const HANDLE waits[2] = {stop_, overlapped_.hEvent};
    for (;;) {
      DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1) break;
      DWORD bytes = 0;
      if (!GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE)) {
        DWORD code = GetLastError();
        if (code == ERROR_OPERATION_ABORTED) return;
        if (code != ERROR_NOTIFY_ENUM_DIR) {
          // The folder went away or the share dropped: nothing more will come.
          deliver(fail(os_error(static_cast<int>(code))));
          return;
        }
        deliver({});  // the system lost track of the changes: counts as one
      } else if (bytes == 0) {
        deliver({});  // more changes than the buffer holds: counts as one
      } else {
        deliver_records(bytes);
      }
      if (!request()) {
        deliver(fail(last_os_error()));
        return;
      }
    }
    // Stopping: the request in flight must end before its buffer goes.
    CancelIoEx(dir_, &overlapped_);
    DWORD bytes = 0;
    GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
  }

  Callback callback_;
  HANDLE stop_;
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped_{};
  std::vector<DWORD> buffer_;
  bool recursive_ = false;
  bool file_only_ = false;
  NativeString only_name_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChangeNotifier>> create_change_notifier(ChangeNotifier::Callback callback) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return fail(last_os_error());
  return std::unique_ptr<ChangeNotifier>(std::make_unique<DirectoryNotifier>(std::move(callback), stop));
}

}  // namespace vi::platform
