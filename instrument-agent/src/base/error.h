// Error values and Result<T>: the one way fallible functions report failure.
// An Error is a message plus an optional chain of causes; it may also carry a
// typed payload (such as a server error) that callers find again by type,
// however deep in the chain it sits.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vi {

// Base of typed payloads carried by an Error.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system error: "{system message} (os error {code})".
  static Error os(int code, const std::string& system_message);

  // An error whose message is `message` and whose payload is `payload`.
  template <class P>
  static Error with_payload(std::string message, P payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    return e;
  }

  // A new error with `message` whose cause is this error.
  Error context(std::string message) const;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::optional<int> os_code() const { return os_code_; }

  // The message followed by every cause, joined by ": ".
  std::string chain() const;

  // The first payload of type P in this error or its causes.
  template <class P>
  const P* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* p = dynamic_cast<const P*>(e->payload_.get())) return p;
    }
    return nullptr;
  }

  // The first operating-system code in this error or its causes.
  std::optional<int> find_os_code() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorPayload> payload_;
  std::optional<int> os_code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

template <class F>
using GuardedResult = typename AsResult<std::invoke_result_t<F&>>::type;

template <class F>
GuardedResult<F> run_guarded(std::string_view failed, F& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(body);
      return {};
    } else {
      return std::invoke(body);
    }
  } catch (const std::exception& e) {
    return fail(failed.empty() ? std::string(e.what()) : std::string(failed) + ": " + e.what());
  } catch (...) {
    return fail(failed.empty() ? std::string("unknown failure") : std::string(failed));
  }
}
}  // namespace detail

// Runs `body` where an exception must not end the process (a task's thread,
// the service's dispatcher thread), and gives what it returns as a Result.
// An exception that escapes becomes an Error: "{failed}: {what()}", or
// "{failed}" alone for one that is no std::exception.
template <class F>
detail::GuardedResult<F> run_guarded(std::string_view failed, F&& body) {
  return detail::run_guarded(failed, body);
}

// The same, where the caller names the failure itself: the Error is the
// exception's what(), or "unknown failure".
template <class F>
detail::GuardedResult<F> run_guarded(F&& body) {
  return detail::run_guarded({}, body);
}

// Returns the error of a Result expression from the enclosing function, whose
// own Result may hold another value type. Any std::expected will do, whatever
// its error type.
#define VI_TRY(expr)                                            \
  do {                                                          \
    if (auto vi_try_result = (expr); !vi_try_result) {          \
      return std::unexpected(std::move(vi_try_result.error())); \
    }                                                           \
  } while (false)

// Declares `var` with the value of a Result expression, or returns its error.
// Expands to more than one statement: not for the body of an unbraced if.
#define VI_ASSIGN(var, expr)                                                  \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

}  // namespace vi
