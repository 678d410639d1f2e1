// Upload throughput of put_upload and of a sequence of put_part calls to the
// fake instrument API server on loopback, beside the curl command-line tool
// sending the same file to the same server with `curl -T`.
//
//   api_bench [size-in-MiB] [part-size-in-MiB]   (defaults: 256 and 8)
//
// The server does the same work in every case (it reads the body and checks
// its SHA-256), so the ratio compares the clients.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/calls.h"
#include "testing/fake_server.h"
#include "upload/hash.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uses a fixed seed, so every call with the same size gives the same bytes. Only whole 8-byte
// words are filled, and any tail shorter than 8 bytes stays zero; sizes from main are whole MiB,
// so there is no tail.
std::string random_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 gen(11);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// Runs `f` with indices 0 to runs-1 and returns the fastest wall time. It returns -1 as soon as
// any run reports failure, so one failure discards the whole measure.
template <class F>
double best_seconds(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!f(i)) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Builds an ID from the kind and the run number, for example ("b", 2) gives
// "00000000-0000-4000-8000-b0000002". Each client and run gets its own ID.
std::string upload_id(const char* kind, int run) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%s%07d", kind, run);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t part_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  // MiB to bytes: 256 << 20 is 268435456. An argument that is not a number parses as 0.
  const std::uint64_t size = mib << 20;
  const std::uint64_t part_size = part_mib << 20;
  const int runs = 3;

  const std::string bytes = random_bytes(size);
  const std::string sha = vi::sha256_hex(bytes);
  const fs::path file = fs::temp_directory_path() / "vi-api-bench.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  vi::testing::FakeServer server;
  server.set_multipart_limits(part_size, 10000);
  server.set_keep_request_bodies(false);
  auto client = vi::build_http_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  const vi::ApiClient api(*client, server.base_url(), "test-token");
  const std::string mtime = "2026-12-14T10:00:00.000Z";

  const double single = best_seconds(runs, [&](int run) {
    auto r = vi::put_upload(api, "bench/single.bin", sha, upload_id("a", run), mtime, bytes);
    if (!r) std::fprintf(stderr, "put_upload: %s\n", r.error().message().c_str());
    return r.has_value();
  });

  const double parts = best_seconds(runs, [&](int run) {
    auto start = vi::start_multipart(api, "bench/parts.bin", size, sha, upload_id("b", run), mtime);
    if (!start || !start->multipart_id) return false;
    // Part numbers start at 1. substr clamps at the end of the buffer, so the last part may be
    // short: with 10 MiB and 4 MiB parts, the parts are 4, 4 and 2 MiB.
    for (std::uint64_t n = 1, offset = 0; offset < size; ++n, offset += part_size) {
      auto part = vi::put_part(api, *start->multipart_id, upload_id("b", run), n,
                               std::string_view(bytes).substr(offset, part_size));
      if (!part) {
        std::fprintf(stderr, "put_part: %s\n", part.error().message().c_str());
        return false;
      }
    }
    // The upload is aborted rather than completed. The timed run includes this call and counts as
    // a success only if the abort succeeds.
    return vi::abort_multipart(api, *start->multipart_id, upload_id("b", run)).has_value();
  });

  const double curl = best_seconds(runs, [&](int run) {
    // The same SHA-256 goes in the header as for the other clients. The empty `Expect:` header
    // stops curl waiting for a 100 Continue. The time includes starting the process and its shell.
    const std::string command = "curl -sS -o /dev/null --fail -H 'Expect:' -H 'Authorization: Bearer test-token' "
                                "-H 'x-vestrana-sha256: " + sha + "' -H 'x-vestrana-upload-id: " + upload_id("c", run) +
                                "' -T '" + file.string() + "' '" + server.base_url() +
                                "/api/instrument/upload?path=bench%2Fcurl.bin'";
    return std::system(command.c_str()) == 0;
  });

  fs::remove(file);
  if (single < 0 || parts < 0 || curl < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("file %llu MiB, parts of %llu MiB, best of %d runs\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(part_mib), runs);
  std::printf("put_upload        %8.1f MiB/s  (%.3f s)\n", mb / single, single);
  // The part count is the size divided by the part size, rounded up: 256 MiB in 8 MiB parts gives
  // 32.
  std::printf("put_part x %-5llu  %8.1f MiB/s  (%.3f s)\n", static_cast<unsigned long long>((size + part_size - 1) / part_size),
              mb / parts, parts);
  std::printf("curl -T           %8.1f MiB/s  (%.3f s)\n", mb / curl, curl);
  // A ratio of times: a value above 1 means that client was faster than curl.
  std::printf("ratio put_upload / curl: %.2f\n", curl / single);
  std::printf("ratio put_part   / curl: %.2f\n", curl / parts);
  return 0;
}
