// Shared pieces of the fuzz harnesses: the entry point's shape, a check that
// ends the run as a crash (so libFuzzer keeps the input), and a scratch
// folder for the readers that take a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace vi::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding like any crash: say which, then abort so
// libFuzzer writes the input out.
[[noreturn]] inline void broken(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond)                                               \
  do {                                                                 \
    if (!(cond)) ::vi::fuzz::broken(#cond, __FILE__, __LINE__, {}); \
  } while (0)
#define FUZZ_CHECK_MSG(cond, detail)                                       \
  do {                                                                     \
    if (!(cond)) ::vi::fuzz::broken(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// Every refusal of the JSON reader ends with " at line L column C", the
// place within the text (lines from 1).
inline void check_positioned(std::string_view message, std::string_view text) {
  const std::size_t at = message.rfind(" at line ");
  FUZZ_CHECK_MSG(at != std::string_view::npos, message);
  std::string_view rest = message.substr(at + 9);
  auto number = [&](std::uint64_t& out) {
    out = 0;
    std::size_t k = 0;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') out = out * 10 + static_cast<unsigned>(rest[k++] - '0');
    FUZZ_CHECK_MSG(k > 0 && k < 20, message);
    rest.remove_prefix(k);
  };
  std::uint64_t line = 0, column = 0;
  number(line);
  FUZZ_CHECK_MSG(rest.starts_with(" column "), message);
  rest.remove_prefix(8);
  number(column);
  FUZZ_CHECK_MSG(rest.empty(), message);
  std::uint64_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK_MSG(line >= 1 && line <= lines && column <= text.size(), message);
}

// One scratch folder per process, under $TMPDIR (scripts/fuzz points it into
// the build folder), removed at a normal exit.
inline const std::filesystem::path& scratch() {
  static testing::TempDir dir("vi-fuzz");
  return dir.path();
}

// The input as the whole content of a file in the scratch folder.
inline std::filesystem::path input_file(std::string_view name, std::string_view bytes) {
  std::filesystem::path path = scratch() / name;
  testing::write_bytes(path, bytes);
  return path;
}

}  // namespace vi::fuzz
