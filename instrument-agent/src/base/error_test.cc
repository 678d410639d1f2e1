/*
 * Exercises Error chains and payload lookup, the VI_TRY and VI_ASSIGN forwarding macros, the
 * Expected wrapper's conversions and comparisons, and run_guarded's turning of escaped exceptions
 * into errors.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vi {
namespace {

// A payload type with a value, so the test can tell that the payload found is the one stored.
struct Marker : ErrorPayload {
  int value = 0;
};

TEST(Error, ChainJoinsCausesAndFindsPayloadAndOsCode) {
  Marker m;
  m.value = 7;
  Error inner = Error::with_payload("inner", m);
  Error os = Error::os(2, "No such file or directory");
  EXPECT_EQ(os.message(), "No such file or directory (os error 2)");

  // Each context call wraps the previous error, giving the chain outer, then middle, then inner,
  // with the payload still on the innermost link.
  Error outer = inner.context("middle").context("outer");
  EXPECT_EQ(outer.chain(), "outer: middle: inner");
  ASSERT_NE(outer.find<Marker>(), nullptr);
  EXPECT_EQ(outer.find<Marker>()->value, 7);
  // Nothing in this chain was made by Error::os, so no code is found.
  EXPECT_FALSE(outer.find_os_code());
  EXPECT_EQ(os.context("read x").find_os_code(), 2);
  EXPECT_EQ(Error("plain").find<Marker>(), nullptr);
}

// Forwarding keeps the error whole (its payload too), crosses value types and
// error types, and lets the value through untouched.
Result<int> number(bool ok) {
  // The payload sits on the inner error below the "read" context, so find must search past the
  // outer link.
  if (!ok) return fail(Error::with_payload("no number", Marker{}).context("read"));
  return 41;
}

Result<std::string> doubled_text(bool ok) {
  // number is called twice: once to bind n and once only to forward. On success n is 41 and the
  // text is 2 * 42 = "84".
  VI_ASSIGN(n, number(ok));
  VI_TRY(number(ok));
  return std::to_string(2 * (n + 1));
}

// VI_TRY moves any std::expected's error into std::unexpected, so it works with a std::string
// error type as well.
std::expected<int, std::string> other_error_type(std::expected<void, std::string> first) {
  VI_TRY(first);
  return 1;
}

TEST(Error, ForwardingReturnsTheSameErrorOrGoesOnWithTheValue) {
  EXPECT_EQ(doubled_text(true), "84");
  Result<std::string> failed = doubled_text(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "read: no number");
  EXPECT_NE(failed.error().find<Marker>(), nullptr);
  EXPECT_EQ(other_error_type({}), 1);
  EXPECT_EQ(other_error_type(std::unexpected("gone")), std::unexpected("gone"));
}

// Result is std::expected under another name: copies and conversions keep a
// failure a failure, and comparisons see both sides as std::expected,
// whichever side is the plain one (std::expected's own would take the
// derived type for a value and find them unequal).
TEST(Error, ResultConvertsAndComparesAsStdExpected) {
  using Checked = Expected<bool, std::string>;
  using Plain = std::expected<bool, std::string>;
  const Checked failed = std::unexpected("gone");
  const Checked copied(failed);
  const Plain plain = failed;
  const Checked back = plain;
  for (const Plain& p : std::initializer_list<Plain>{copied, plain, back}) {
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "gone");
  }
  const Checked holds_false = false;
  const Plain plain_false = false;
  struct Case {
    bool got;
    bool want;
  };
  // failed == false is false because a failure never equals a value, and holds_false == plain is
  // false because plain holds a failure.
  const Case cases[] = {
      {failed == copied, true},
      {failed == plain, true},
      {plain == failed, true},
      {failed == std::unexpected("gone"), true},
      {std::unexpected("gone") == failed, true},
      {failed == false, false},
      {failed != holds_false, true},
      {holds_false == plain_false, true},
      {plain_false == holds_false, true},
      {holds_false == false, true},
      {false == holds_false, true},
      {holds_false == plain, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;

  // Result<int> converts to Result<long> for both a value and a failure, and the error keeps its
  // chain.
  const Result<long> widened = number(true);
  EXPECT_EQ(widened, 41L);
  const Result<long> widened_failure = number(false);
  ASSERT_FALSE(widened_failure);
  EXPECT_EQ(widened_failure.error().chain(), "read: no number");
}

struct NotAStdException {};

TEST(Error, RunGuardedTurnsWhatEscapesIntoAnError) {
  struct Case {
    const char* failed;
    std::function<void()> body;
    std::optional<std::string> expected;  // none: the body ran to its end
  };
  const Case cases[] = {
      {"task failed", [] {}, std::nullopt},
      {"task failed", [] { throw std::runtime_error("disk gone"); }, "task failed: disk gone"},
      {"task failed", [] { throw NotAStdException{}; }, "task failed"},
      {nullptr, [] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {nullptr, [] { throw NotAStdException{}; }, "unknown failure"},
  };
  for (const Case& c : cases) {
    // A null name selects the overload without a failure name, whose messages are what() alone or
    // "unknown failure".
    Result<void> ran = c.failed != nullptr ? run_guarded(c.failed, c.body) : run_guarded(c.body);
    if (!c.expected) {
      EXPECT_TRUE(ran) << ran.error().message();
    } else {
      ASSERT_FALSE(ran) << *c.expected;
      EXPECT_EQ(ran.error().message(), *c.expected);
    }
  }
}

TEST(Error, RunGuardedGivesTheBodysOwnResult) {
  EXPECT_EQ(run_guarded("x", [] { return 3; }), 3);
  EXPECT_EQ(run_guarded("x", []() -> Result<int> { return 4; }), 4);
  EXPECT_EQ(run_guarded("x", []() -> std::expected<int, Error> { return 5; }), 5);
  Result<int> failed = run_guarded("x", []() -> Result<int> { return fail("own failure"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "own failure");
  // A body that is moved in runs as well as one that is lent.
  int runs = 0;
  auto body = [&runs] { ++runs; };
  EXPECT_TRUE(run_guarded("x", body));
  // The rvalue overload still lends the body to detail::run_guarded by reference, so the same
  // lambda runs and increments the same counter.
  EXPECT_TRUE(run_guarded("x", std::move(body)));
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vi
