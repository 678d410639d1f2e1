#include "base/error.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vi
