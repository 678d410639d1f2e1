// A scan pass in the steady state of a lab PC: a watched tree of many files,
// every one of them recorded in the queue already. The first pass of a life
// looks up each file in the queue; later ones walk the tree and believe what
// the earlier pass found. Beside it `find` listing the same tree with each
// file's size and time, the least any scan must do.
//
//   scan_bench prepare DIR [files] [rows]
//                                    makes DIR/watch (folders of 1000 files; 100000 files by
//                                    default) and DIR/data/queue.sqlite with `rows` done rows per
//                                    file (1 by default; older ones stand for earlier versions),
//                                    beside the other files of a data folder in use (settings,
//                                    token, status, lock, 30 daily logs), which every pass reads
//                                    the identities of
//   scan_bench pass DIR              one scan pass over DIR/watch, the first of a life
//   scan_bench steady DIR [passes]   a first pass, then `passes` (1) more as the scan task runs
//                                    them; prints the CPU and wall seconds of the later ones
//                                    (their median), measured inside the process
//   scan_bench walk DIR              the walk of that pass alone (its memory is the walk's list)
//   scan_bench compare DIR [runs]    a steady pass (of `steady`) and `find DIR/watch -printf
//                                    '%s %T@\n'` (a whole process) in turn; ratios of their CPU
//                                    and wall seconds, pair by pair, min/median/max
//
// For whole-process figures and peak memory run `pass`, `steady`, `walk` and
// the find command under /usr/bin/time -v.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/scan_pass.h"
#include "agent/walk.h"
#include "base/text.h"
#include "recorded_tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

vi::AgentConfig settings_for(const fs::path& dir) {
  vi::AgentConfig config;
  vi::WatchConfig watch;
  watch.folder = dir / "watch";
  watch.mode = vi::WatchMode::Events;
  config.watches.push_back(watch);
  return config;
}

int fail_with(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int prepare(const fs::path& dir, int files, int rows_per_file) {
  fs::remove_all(dir);
  auto rows = vi::bench::prepare_recorded_tree(dir / "watch", dir / "data" / "queue.sqlite", files, rows_per_file);
  if (!rows) return fail_with(rows.error().message());
  fs::create_directories(dir / "data" / "logs");
  for (const char* name : {"config.json", "token.bin", "status.json", "agent.lock"}) {
    std::ofstream(dir / "data" / name) << name;
  }
  for (int day = 1; day <= 30; ++day) {
    const std::string date = "2025-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    std::ofstream(dir / "data" / "logs" / ("agent-" + date + ".log")) << date << "T00:00:00.000000Z  INFO started\n";
  }
  std::printf("prepared %d files and %ld rows in %s\n", files, *rows, vi::path_to_text(dir).c_str());
  return 0;
}

int pass(const fs::path& dir) {
  auto store = vi::open_queue_store(dir / "data" / "queue.sqlite");
  if (!store) return fail_with(store.error().message());
  vi::ScanState state;
  const auto t0 = Clock::now();
  auto report = vi::scan_pass(state, settings_for(dir), **store, dir / "data", [] { return Clock::now(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!report) return fail_with(report.error().message());
  std::printf("pass: %.3f s, queued %llu, settling %zu\n", seconds, static_cast<unsigned long long>(report->queued),
              state.settle.size());
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int steady(const fs::path& dir, int passes) {
  auto store = vi::open_queue_store(dir / "data" / "queue.sqlite");
  if (!store) return fail_with(store.error().message());
  const vi::AgentConfig settings = settings_for(dir);
  vi::ScanState state;
  const auto clock = [] { return Clock::now(); };
  const auto t0 = Clock::now();
  auto first = vi::scan_pass(state, settings, **store, dir / "data", clock);
  if (!first) return fail_with(first.error().message());
  const double first_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> cpu, wall;
  for (int i = 0; i < passes; ++i) {
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    auto report = vi::scan_pass(state, settings, **store, dir / "data", clock);
    wall.push_back(std::chrono::duration<double>(Clock::now() - w0).count());
    cpu.push_back(cpu_seconds() - c0);
    if (!report) return fail_with(report.error().message());
    if (report->queued != 0) return fail_with("a steady pass queued files: the rows do not match the tree");
  }
  std::printf("first pass: %.3f s wall; steady pass: cpu %.4f s, wall %.4f s (median of %d)\n", first_seconds,
              median(cpu), median(wall), passes);
  return 0;
}

int walk(const fs::path& dir) {
  const auto t0 = Clock::now();
  const vi::ExcludedFolder own = vi::read_excluded_folder(dir / "data");
  vi::WalkResult walked;
  auto done = vi::walk_watch_folder(dir / "watch", true, {}, &own, walked);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done) return fail_with(done.error().message());
  std::printf("walk: %.3f s, %zu files\n", seconds, walked.files.size());
  return 0;
}

struct Timing {
  double cpu = -1;
  double wall = -1;
};

// `find` over the watched tree as a whole process: its CPU from the kernel's
// accounting of the child, its wall time from start to reaping.
Timing find_once(const fs::path& tree) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
    ::execl("/usr/bin/find", "find", tree.c_str(), "-printf", "%s %T@\n", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {tv(usage.ru_utime) + tv(usage.ru_stime), wall};
}

// A steady pass of `self steady DIR`, as that process measured it.
Timing steady_once(const fs::path& self, const fs::path& dir) {
  const std::string command = "'" + self.string() + "' steady '" + dir.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  char line[256] = {};
  Timing t;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (const char* at = std::strstr(line, "steady pass: cpu ")) std::sscanf(at, "steady pass: cpu %lf s, wall %lf", &t.cpu, &t.wall);
  }
  ::pclose(out);
  return t;
}

void print_spread(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-28s min %.3f  median %.3f  max %.3f\n", name, v.front(), median(v), v.back());
}

int compare(const fs::path& self, const fs::path& dir, int runs) {
  const fs::path tree = dir / "watch";
  steady_once(self, dir);  // the same warm caches for both
  find_once(tree);
  std::vector<double> ours_cpu, ours_wall, find_cpu, find_wall, cpu_ratio, wall_ratio;
  for (int i = 0; i < runs; ++i) {
    const Timing a = steady_once(self, dir);
    const Timing b = find_once(tree);
    if (a.cpu < 0 || b.cpu < 0) return fail_with("a run failed");
    ours_cpu.push_back(a.cpu);
    ours_wall.push_back(a.wall);
    find_cpu.push_back(b.cpu);
    find_wall.push_back(b.wall);
    cpu_ratio.push_back(a.cpu / b.cpu);
    wall_ratio.push_back(a.wall / b.wall);
  }
  std::printf("steady scan pass beside find, %d pairs (seconds; ratios pair by pair)\n", runs);
  print_spread("steady pass CPU", ours_cpu);
  print_spread("steady pass wall", ours_wall);
  print_spread("find CPU (whole process)", find_cpu);
  print_spread("find wall (whole process)", find_wall);
  print_spread("CPU pass/find (goal <= 1.2)", cpu_ratio);
  print_spread("wall pass/find (goal <= 1.2)", wall_ratio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: scan_bench prepare DIR [files] [rows] | pass DIR | steady DIR [passes] | walk DIR | compare "
                 "DIR [runs]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = fs::absolute(argv[2]);  // the rows name the watch folder as the passes do
  if (mode == "prepare") return prepare(dir, argc > 3 ? std::atoi(argv[3]) : 100000, argc > 4 ? std::atoi(argv[4]) : 1);
  if (mode == "pass") return pass(dir);
  if (mode == "steady") return steady(dir, argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
  if (mode == "walk") return walk(dir);
  if (mode == "compare") return compare(fs::absolute(argv[0]), dir, argc > 3 ? std::atoi(argv[3]) : 9);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
