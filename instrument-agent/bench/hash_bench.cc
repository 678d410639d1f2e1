// Throughput of hash_file on a file that sits in the page cache, beside the
// openssl command-line tool hashing the same file.
//
//   hash_bench [file] [size-in-MiB]        (defaults: a 1024 MiB file in the temp folder)
//   hash_bench file size-in-MiB once       hashes once and prints the digest, for timing the
//                                          whole process beside `openssl dgst -sha256 file`
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "random_file.h"
#include "upload/hash.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void make_file(const fs::path& path, std::uint64_t bytes) {
  if (fs::exists(path) && fs::file_size(path) == bytes) return;  // made by an earlier run
  vi::bench::write_random_file(path, bytes, 7);
}

template <class F>
double best_seconds(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path path = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vi-hash-bench.bin";
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  make_file(path, bytes);

  if (argc > 3 && std::strcmp(argv[3], "once") == 0) {
    auto once = vi::hash_file(path);
    if (!once) return 1;
    std::printf("%s\n", once->sha256.c_str());
    return 0;
  }

  std::string digest;
  auto warm = vi::hash_file(path);  // brings the file into the page cache
  if (!warm) {
    std::fprintf(stderr, "hash_file: %s\n", warm.error().message().c_str());
    return 1;
  }
  const double ours = best_seconds(5, [&] { digest = vi::hash_file(path)->sha256; });
  const std::string command = "openssl dgst -sha256 '" + path.string() + "' > /dev/null";
  const double tool = best_seconds(5, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "openssl failed\n");
  });

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file            %s (%llu MiB)\n", path.c_str(), static_cast<unsigned long long>(mib));
  std::printf("digest          %s\n", digest.c_str());
  std::printf("hash_file       %.3f s  %.0f MB/s (best of 5)\n", ours, mb / ours);
  std::printf("openssl dgst    %.3f s  %.0f MB/s (best of 5, includes process start)\n", tool, mb / tool);
  std::printf("ratio           %.2f (hash_file time / openssl time)\n", ours / tool);
  return 0;
}
