// Error values and Result<T>: the one way fallible functions report failure.
// An Error is a message plus an optional chain of causes; it may also carry a
// typed payload (such as a server error) that callers find again by type,
// however deep in the chain it sits.
#pragma once

#include <cstddef>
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

  // The same, carrying `payload` as well.
  template <class P>
  Error context(std::string message, P payload) const {
    Error e = context(std::move(message));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    return e;
  }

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

// std::expected that the compiler will not let a caller drop: calling a
// function that returns one and ignoring what it gave is a warning (an error
// under -Werror), and so is a variable of this type that is never used. The
// attribute sits on the type, so calls through std::function, lambdas and
// templates are held to it as well as plain calls. A failure that may be
// lost on purpose goes through ignore_error, which names the reason.
//
// Hand one on as an Expected (or Result): a std::expected<bool, E> made
// directly from it, as in `std::expected<bool, E> e(result)`, would take its
// explicit bool conversion for a value.
template <class T, class E>
class [[nodiscard, gnu::warn_unused]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Expected() = default;
  constexpr Expected(const Base& other) : Base(other) {}
  constexpr Expected(Base&& other) : Base(std::move(other)) {}

  // std::expected's own comparisons would take this derived type for a value
  // to compare with: both sides are compared as std::expected instead.
  template <class U>
  friend constexpr bool operator==(const Expected& a, const U& b) {
    return static_cast<const Base&>(a) == plain(b);
  }
  friend constexpr bool operator==(const Base& a, const Expected& b) { return a == static_cast<const Base&>(b); }

 private:
  template <class U>
  static constexpr const U& plain(const U& value) {
    return value;
  }
  template <class U, class G>
  static constexpr const std::expected<U, G>& plain(const Expected<U, G>& value) {
    return value;
  }
};

template <class T = void>
using Result = Expected<T, Error>;

// Why a failure may be dropped, said at the call: a non-empty literal, such as
// "best effort: the next tick tries again".
class DropReason {
 public:
  template <std::size_t N>
  consteval DropReason(const char (&text)[N]) : text_(text, N - 1) {
    static_assert(N > 1, "a dropped failure needs its reason");
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The one way to drop a failure on purpose: the result is discarded, with the
// reason in plain sight at the call.
template <class T, class E>
constexpr void ignore_error(const Expected<T, E>& /*result*/, DropReason /*why*/) {}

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
template <class T>
struct AsResult<std::expected<T, Error>> {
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
