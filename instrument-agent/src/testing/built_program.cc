/*
 * Locates a program of this build beside the running test binary, adding ".exe" on Windows. If the
 * test binary's own path cannot be found, it records a test failure.
 */
#include "testing/built_program.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"

namespace vi::testing {

std::filesystem::path built_program(const std::string& name) {
  const std::string file = name + (platform::host_is_windows() ? ".exe" : "");
  auto self = platform::current_executable();
  if (!self) {
    ADD_FAILURE() << "find " << file << " beside the test program: " << self.error().chain();
    // The bare file name is still returned so the caller has a path to use; the test is already
    // marked as failed.
    return file;
  }
  return self->parent_path() / file;
}

}  // namespace vi::testing
