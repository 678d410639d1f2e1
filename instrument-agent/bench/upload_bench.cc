// Upload throughput of the real sending path, upload_item on a file on disk
// (as the upload worker calls it: metadata check, file read, hashing where the
// single request does it, the queue row kept up to date after every part),
// beside `curl -T` of the same file to the same server. The server is
// upload_sink (built beside this program) in a process of its own, which
// drops the bytes with almost no CPU, so the figures are the clients'.
//
//   upload_bench [size-MiB] [part-MiB] [single-MiB] [rounds]
//       defaults 1024, 8, 64, 5. Each round runs, in turn, upload_item in
//       parts on the large file, curl -T of the large file, upload_item in one
//       request on the small file, curl -T of the small file. Prints the
//       min/median/max of wall time, CPU seconds per GiB (user + system of
//       the uploading process) and this program's peak resident memory
//       during upload_item, and the ratio of curl's wall time to
//       upload_item's, round by round (above 1: upload_item is faster).
//   upload_bench once single|multipart URL FILE SHA256 [QUEUE-DIR]
//       one upload_item of FILE to the server at URL (started separately:
//       upload_sink PART-BYTES), for timing the whole process beside
//       `curl -T FILE URL/api/instrument/upload?path=x`. The queue database
//       is kept in QUEUE-DIR when given (as the agent keeps its own), else in
//       a temporary folder made and removed by the run.
//
// Linux only, like every benchmark here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "base/text.h"
#include "platform/file.h"
#include "store/queue_store.h"
#include "testing/temp_dir.h"
#include "upload/hash.h"
#include "upload/send.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";

struct Run {
  double wall = 0;       // seconds
  double cpu = 0;        // user + system seconds
  double peak_mib = 0;   // the process's peak resident memory during the run
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

long status_kib(const char* key) {
  std::istringstream status(vi::testing::read_bytes("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Sets the peak resident memory back to the current one (Linux 4.0 and later).
void reset_peak() { vi::testing::write_bytes("/proc/self/clear_refs", "5"); }

void make_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  // Close-on-exec ("e"), as every file of this program: it starts programs.
  std::FILE* out = std::fopen(path.c_str(), "wbe");
  if (out == nullptr) return;
  std::mt19937_64 gen(seed);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), bytes - done), out);
  }
  std::fclose(out);
}

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The sink in a child process; its port, or 0.
struct Sink {
  pid_t pid = -1;
  int port = 0;

  Sink(const fs::path& program, std::uint64_t part_size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = spawn({program.string(), std::to_string(part_size)}, fds[1]);
    ::close(fds[1]);
    char line[64] = {};
    std::size_t used = 0;
    while (used + 1 < sizeof line) {
      const ssize_t n = ::read(fds[0], line + used, sizeof line - 1 - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      if (std::memchr(line, '\n', used) != nullptr) break;
    }
    ::close(fds[0]);
    std::sscanf(line, "port %d", &port);
  }
  ~Sink() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Target {
  fs::path file;
  std::string sha256;
  std::uint64_t size = 0;
};

class Uploader {
 public:
  Uploader(const fs::path& dir, const std::string& url) : dir_(dir) {
    auto store = vi::open_queue_store(dir / "queue.sqlite");
    auto http = vi::build_http_client();
    if (!store || !http) {
      std::fprintf(stderr, "set-up failed\n");
      std::exit(1);
    }
    store_ = std::move(*store);
    api_.emplace(*http, url, kToken);
  }

  // One upload_item of the target, in parts or in one request; false when
  // the outcome is not Stored.
  bool upload(const Target& target, bool multipart, Run* run = nullptr) {
    auto info = vi::platform::file_info(target.file);
    if (!info || !info->has_value()) return false;
    const std::string watch = vi::path_to_text(dir_), abs = vi::path_to_text(target.file);
    const std::string rel = target.file.filename().string();
    // NewItem only views its texts: each must outlive the insert.
    const std::string remote = "bench/" + rel;
    const vi::NewItem item{watch, rel, remote, abs, target.sha256, target.size, (*info)->mtime_ns};
    // With the file's stamp, as the scan keeps it with the row.
    auto id = store_->insert_item(item, vi::ItemState::Queued, std::nullopt, (*info)->stamp());
    if (!id) return false;
    auto row = store_->get_item(*id);
    if (!row || !row->has_value()) return false;
    vi::EffectiveLimits limits;
    limits.single_put_max = multipart ? 0 : target.size;

    rusage before{}, after{};
    reset_peak();
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    const vi::UploadOutcome outcome = vi::upload_item(*api_, *store_, **row, limits, {});
    const auto t1 = Clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    if (run != nullptr) {
      run->wall = std::chrono::duration<double>(t1 - t0).count();
      run->cpu = cpu_seconds(after) - cpu_seconds(before);
      run->peak_mib = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
    }
    vi::ignore_error(store_->mark_done(*id, std::nullopt, std::nullopt),
                     "the row only leaves the queue as the worker would: the next run inserts its own");
    if (!std::holds_alternative<vi::outcome::Stored>(outcome)) {
      std::visit(
          [](const auto& o) {
            if constexpr (requires { o.msg; }) std::fprintf(stderr, "upload_item: %s\n", o.msg.c_str());
          },
          outcome);
      return false;
    }
    return true;
  }

 private:
  fs::path dir_;
  std::shared_ptr<vi::QueueStore> store_;
  std::optional<vi::ApiClient> api_;
};

// curl -T of the target, as a child process; its rusage gives its CPU time
// and peak memory.
bool curl_upload(const std::string& url, const Target& target, Run& run) {
  const std::vector<std::string> args = {"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:", "-H",
                                         std::string("Authorization: Bearer ") + kToken, "-H",
                                         "X-Client-Type: instrument-agent", "-H", "x-vestrana-sha256: " + target.sha256,
                                         "-T", target.file.string(), url + "/api/instrument/upload?path=bench%2Fcurl"};
  const auto t0 = Clock::now();
  const pid_t pid = spawn(args, 1);
  if (pid < 0) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = cpu_seconds(usage);
  // The child's peak as the system counts it starts from this process's
  // memory at the spawn, so it says nothing about curl: not shown.
  run.peak_mib = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

void print_row(const char* name, const std::vector<Run>& runs, std::uint64_t size) {
  std::vector<double> wall, cpu, peak;
  const double gib = static_cast<double>(size) / double(1u << 30);
  for (const Run& r : runs) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu / gib);
    peak.push_back(r.peak_mib);
  }
  const Spread w = spread(wall), c = spread(cpu), p = spread(peak);
  std::printf("%-26s %6.3f %6.3f %6.3f   %7.0f   %5.2f %5.2f %5.2f", name, w.min, w.median, w.max,
              static_cast<double>(size) / double(1u << 20) / w.median, c.min, c.median, c.max);
  if (p.min < 0) {
    std::printf("   %6s\n", "-");
  } else {
    std::printf("   %6.1f %6.1f %6.1f\n", p.min, p.median, p.max);
  }
}

void print_ratio(const char* name, const std::vector<Run>& ours, const std::vector<Run>& curl) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size(); ++i) ratio.push_back(curl[i].wall / ours[i].wall);
  const Spread r = spread(ratio);
  std::printf("%-26s %6.2f %6.2f %6.2f\n", name, r.min, r.median, r.max);
}

int once(int argc, char** argv) {
  const bool multipart = std::string(argv[2]) == "multipart";
  Target target{argv[4], argv[5], 0};
  std::error_code ec;
  target.size = fs::file_size(target.file, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[4], ec.message().c_str());
    return 1;
  }
  // A queue folder of the caller's survives the run, as the agent's does.
  const bool own_dir = argc < 7;
  const fs::path dir = own_dir ? fs::temp_directory_path() / ("vi-upload-once-" + std::to_string(::getpid()))
                               : fs::path(argv[6]);
  fs::create_directories(dir);
  bool ok = false;
  {
    Uploader uploader(dir, argv[3]);
    ok = uploader.upload(target, multipart);
  }
  if (own_dir) fs::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "once") return once(argc, argv);
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const std::uint64_t part_size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8) << 20;
  const std::uint64_t single_size = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64) << 20;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (size == 0 || part_size == 0 || single_size == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: upload_bench [size-MiB] [part-MiB] [single-MiB] [rounds]\n");
    return 2;
  }

  const fs::path dir = fs::temp_directory_path() / ("vi-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Target large{dir / "large.raw", {}, size}, small{dir / "small.raw", {}, single_size};
  make_file(large.file, size, 11);
  make_file(small.file, single_size, 12);
  large.sha256 = vi::hash_file(large.file)->sha256;
  small.sha256 = vi::hash_file(small.file)->sha256;

  int status = 0;
  {
    Sink sink(fs::path(argv[0]).parent_path() / "upload_sink", part_size);
    if (sink.port == 0) {
      std::fprintf(stderr, "the sink did not start (is upload_sink beside this program?)\n");
      fs::remove_all(dir);
      return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(sink.port);
    Uploader uploader(dir, url);
    // Warm-up: page cache, connection, allocator.
    Run ignored;
    if (!uploader.upload(large, true) || !curl_upload(url, large, ignored) || !uploader.upload(small, false)) {
      std::fprintf(stderr, "a warm-up run failed\n");
      status = 1;
    }
    std::vector<Run> parts, curl_large, single, curl_small;
    for (int i = 0; i < rounds && status == 0; ++i) {
      Run a, b, c, d;
      if (!uploader.upload(large, true, &a) || !curl_upload(url, large, b) || !uploader.upload(small, false, &c) ||
          !curl_upload(url, small, d)) {
        std::fprintf(stderr, "round %d failed\n", i + 1);
        status = 1;
        break;
      }
      parts.push_back(a);
      curl_large.push_back(b);
      single.push_back(c);
      curl_small.push_back(d);
    }
    if (status == 0) {
      std::printf("%d rounds; parts of %llu MiB; peak: this whole program's resident memory while upload_item "
                  "ran (time curl's whole process for its own)\n",
                  rounds, static_cast<unsigned long long>(part_size >> 20));
      std::printf("%-26s %-20s   %7s   %-17s   %s\n", "", "wall s min/med/max", "MiB/s", "CPU s/GiB", "peak MiB");
      const std::string large_name = std::to_string(size >> 20) + " MiB";
      const std::string small_name = std::to_string(single_size >> 20) + " MiB";
      print_row(("upload_item parts " + large_name).c_str(), parts, size);
      print_row(("curl -T " + large_name).c_str(), curl_large, size);
      print_row(("upload_item single " + small_name).c_str(), single, single_size);
      print_row(("curl -T " + small_name).c_str(), curl_small, single_size);
      std::printf("ratio curl wall / upload_item wall, min/med/max\n");
      print_ratio("parts", parts, curl_large);
      print_ratio("single", single, curl_small);
    }
  }
  fs::remove_all(dir);
  return status;
}
