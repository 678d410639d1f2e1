// Files of random bytes for the benchmarks that read large files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace vi::bench {

// Writes `bytes` random bytes (from `seed`, so each run writes the same) to
// `path`. False when the file could not be opened.
inline bool write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::FILE* out = std::fopen(path.c_str(), "wbe");  // close-on-exec, as every file of ours
  if (out == nullptr) return false;
  std::mt19937_64 gen(seed);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), bytes - done), out);
  }
  return std::fclose(out) == 0;
}

}  // namespace vi::bench
