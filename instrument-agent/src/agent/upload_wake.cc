#include "agent/upload_wake.h"

namespace vi {

void UploadWake::raise() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

UploadWake::Woke UploadWake::wait(FlagReceiver& stop, std::chrono::nanoseconds timeout) {
  const auto deadline = deadline_after(timeout);
  // The listener runs under the flag's lock and takes ours; we never take the
  // flag's lock while holding ours (has_changed reads atomics only).
  auto listener = stop.listen([this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.has_changed()) {
      stop.mark_seen();
      return Woke::Stopped;
    }
    if (permit_) {
      permit_ = false;
      return Woke::Raised;
    }
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (!stop.has_changed() && !permit_) return Woke::TimedOut;
    }
  }
}

}  // namespace vi
