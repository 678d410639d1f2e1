// Peak memory and speed of a multipart upload of a large file: the process's
// high-water mark of resident memory must grow by about one part, not by the
// file. The server runs in a second process (this program started with
// "--serve"), answers every call and throws the part bytes away, so that only
// the uploading side's memory is measured.
//
//   multipart_bench [size-in-MiB] [part-size-in-MiB]   (defaults: 1024 and 8)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "api/api_client.h"
#include "base/text.h"
#include "platform/file.h"
#include "store/queue_store.h"
#include "platform/server_socket.h"
#include "random_file.h"
#include "testing/cpp_httplib.h"
#include "testing/temp_dir.h"
#include "upload/multipart.h"

namespace {

namespace fs = std::filesystem;

// Peak resident memory of this process in KiB (Linux).
long peak_rss_kib() {
  std::istringstream status(vi::testing::read_bytes("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

// The discarding server: writes its port to `port_file`, ends after the
// completion call.
int serve(const fs::path& port_file, std::uint64_t part_size) {
  vi::platform::accept_connections_not_inherited();
  httplib::Server server;
  // Without these the server, not the client, sets the pace: each answer
  // waits for a delayed acknowledgement, and every fifth request a new
  // connection is made.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.Post("/api/instrument/upload/multipart", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find(R"("action":"create")") != std::string::npos) {
      res.set_content(R"({"multipartId":"m1","partSize":)" + std::to_string(part_size) + "}", "application/json");
    } else {
      res.set_content(R"({"upload":{"versionId":"v1"}})", "application/json");
      std::thread([&server] { server.stop(); }).detach();
    }
  });
  server.Put("/api/instrument/upload/multipart", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"etag":"e)" + req.get_param_value("partNumber") + "\"}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  vi::testing::write_bytes(port_file.string() + ".tmp", std::to_string(port));
  fs::rename(port_file.string() + ".tmp", port_file);
  server.listen_after_bind();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::strtoull(argv[3], nullptr, 10));
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const std::uint64_t part_size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8) << 20;
  const fs::path dir = fs::temp_directory_path() / "vi-multipart-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "big.raw";
  vi::bench::write_random_file(file, size, 11);

  const fs::path port_file = dir / "port";
  const std::string command = std::string("'") + fs::absolute(argv[0]).string() + "' --serve '" + port_file.string() +
                              "' " + std::to_string(part_size) + " &";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  for (int i = 0; i < 1000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int port = 0;
  port = std::atoi(vi::testing::read_bytes(port_file).c_str());
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  auto store = vi::open_queue_store(dir / "queue.sqlite");
  auto http = vi::build_http_client();
  if (!store || !http) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  vi::ApiClient api(*http, "http://127.0.0.1:" + std::to_string(port), "bench-token");
  auto info = vi::platform::file_info(file);
  const std::string watch = vi::path_to_text(dir), abs = vi::path_to_text(file), sha(64, '0');
  vi::NewItem item{watch, "big.raw", "big.raw", abs, sha, size, (*info)->mtime_ns};
  auto id = (*store)->insert_item(item, vi::ItemState::Queued, std::nullopt, (*info)->stamp());
  auto row = (*store)->get_item(*id);

  auto opened = vi::platform::InputFile::open_below(dir, "big.raw");
  if (!opened) {
    std::fprintf(stderr, "cannot open the file: %s\n", opened.error().message().c_str());
    return 1;
  }

  const long before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto opened_info = opened->info();
  auto outcome = vi::upload_multipart(api, **store, **row, "2024-01-01T00:00:00.000Z", {}, *opened,
                                      opened_info ? opened_info->stamp() : std::nullopt);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = peak_rss_kib();

  fs::remove_all(dir);

  const bool stored = outcome && std::holds_alternative<vi::outcome::Stored>(*outcome);
  std::printf("file             %llu MiB, parts of %llu MiB\n", static_cast<unsigned long long>(size >> 20),
              static_cast<unsigned long long>(part_size >> 20));
  std::printf("outcome          %s\n", stored ? "stored" : "NOT STORED");
  std::printf("time             %.2f s (%.0f MB/s over loopback)\n", seconds,
              static_cast<double>(size) / 1e6 / seconds);
  std::printf("peak RSS         %.1f MiB before, %.1f MiB after (+%.1f MiB; the file is %llu MiB)\n", before / 1024.0,
              after / 1024.0, (after - before) / 1024.0, static_cast<unsigned long long>(size >> 20));
  return stored ? 0 : 1;
}
