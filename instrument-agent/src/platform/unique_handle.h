// Ownership of one operating-system handle: closed when dropped, moved but
// never copied. The one implementation behind Fd (posix/fd.h), Handle
// (windows/handle.h), ScHandle (windows/sc_handle.h) and OsHandle
// (os_handle.h); their traits name the raw type (Native), the value that
// holds nothing (none), which values are handles (valid) and how one is
// closed (close: false on failure, the reason left in the last OS error).
#pragma once

#include <utility>

#include "base/error.h"
#include "platform/os_error.h"

namespace vi::platform {

template <class Traits>
class UniqueHandle {
 public:
  using Native = typename Traits::Native;

  UniqueHandle() = default;
  explicit UniqueHandle(Native handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Native get() const { return handle_; }
  bool valid() const { return Traits::valid(handle_); }

  // Gives the handle up without closing it.
  Native release() { return std::exchange(handle_, Traits::none()); }

  // Closes the handle held, if any, and holds `handle` instead.
  void reset(Native handle = Traits::none()) {
    Native old = std::exchange(handle_, handle);
    if (Traits::valid(old)) Traits::close(old);
  }

  // Closes now and reports a failure: a delayed write error can show here.
  Result<void> close() {
    Native old = release();
    if (Traits::valid(old) && !Traits::close(old)) return fail(last_os_error());
    return {};
  }

 private:
  Native handle_ = Traits::none();
};

}  // namespace vi::platform
