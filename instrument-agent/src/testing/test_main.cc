// The unit test program: runs its tests, or, started again by one of them,
// the helper process it names (see testing/helper_process.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/helper_process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  if (auto code = vi::testing::run_helper_process_if_asked(argc, argv)) return *code;
  return RUN_ALL_TESTS();
}
