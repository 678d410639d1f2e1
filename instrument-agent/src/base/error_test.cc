#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace vi {
namespace {

struct Marker : ErrorPayload {
  int value = 0;
};

TEST(Error, ChainJoinsCausesAndFindsPayloadAndOsCode) {
  Marker m;
  m.value = 7;
  Error inner = Error::with_payload("inner", m);
  Error os = Error::os(2, "No such file or directory");
  EXPECT_EQ(os.message(), "No such file or directory (os error 2)");

  Error outer = inner.context("middle").context("outer");
  EXPECT_EQ(outer.chain(), "outer: middle: inner");
  ASSERT_NE(outer.find<Marker>(), nullptr);
  EXPECT_EQ(outer.find<Marker>()->value, 7);
  EXPECT_FALSE(outer.find_os_code());
  EXPECT_EQ(os.context("read x").find_os_code(), 2);
  EXPECT_EQ(Error("plain").find<Marker>(), nullptr);
}

// Forwarding keeps the error whole (its payload too), crosses value types and
// error types, and lets the value through untouched.
Result<int> number(bool ok) {
  if (!ok) return fail(Error::with_payload("no number", Marker{}).context("read"));
  return 41;
}

Result<std::string> doubled_text(bool ok) {
  VI_ASSIGN(n, number(ok));
  VI_TRY(number(ok));
  return std::to_string(2 * (n + 1));
}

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

}  // namespace
}  // namespace vi
