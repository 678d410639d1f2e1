/*
 * Builds OS and context errors and walks the cause chain from the outside in, where each link is a
 * shared, immutable copy of the error it wraps.
 */
#include "base/error.h"

namespace vi {

Error Error::os(int code, const std::string& system_message) {
  Error e(system_message + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

Error Error::context(std::string message) const {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

// Returns the outermost code, so a code nearer the top of the chain hides deeper ones.
std::optional<int> Error::find_os_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->os_code_) return e->os_code_;
  }
  return std::nullopt;
}

}  // namespace vi
