// A scan pass in the steady state of a lab PC: a watched tree of many files,
// every one of them recorded in the queue already, so the pass walks the tree
// and looks up each file once. Beside it `find` listing the same tree with
// each file's size and time, the least any scan must do.
//
//   scan_bench prepare DIR [files] [rows]
//                                    makes DIR/watch (folders of 1000 files; 100000 files by
//                                    default) and DIR/data/queue.sqlite with `rows` done rows per
//                                    file (1 by default; older ones stand for earlier versions)
//   scan_bench pass DIR              one scan pass over DIR/watch, as the scan task runs it
//   scan_bench walk DIR              the walk of that pass alone (its memory is the walk's list)
//   scan_bench compare DIR [runs]    passes and `find DIR/watch -printf '%s %T@\n'` in turn,
//                                    each timed as a whole process; ratio min/median/max
//
// For whole-process figures and peak memory run `pass`, `walk` and the find
// command under /usr/bin/time -v.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

int walk(const fs::path& dir) {
  const auto t0 = Clock::now();
  auto walked = vi::walk_watch_folder(dir / "watch", true, {}, dir / "data");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!walked) return fail_with(walked.error().message());
  std::printf("walk: %.3f s, %zu files\n", seconds, walked->files.size());
  return 0;
}

double run_seconds(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int compare(const fs::path& self, const fs::path& dir, int runs) {
  const std::string ours = "'" + self.string() + "' pass '" + dir.string() + "' > /dev/null";
  const std::string find = "find '" + (dir / "watch").string() + "' -printf '%s %T@\\n' > /dev/null";
  run_seconds(ours);  // warm the caches
  run_seconds(find);
  std::vector<double> ratios;
  double best_ours = 1e30;
  double best_find = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double a = run_seconds(ours);
    const double b = run_seconds(find);
    best_ours = std::min(best_ours, a);
    best_find = std::min(best_find, b);
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("scan pass (whole process) best %.3f s\n", best_ours);
  std::printf("find (whole process)      best %.3f s\n", best_find);
  std::printf("ratio pass/find           min %.2f  median %.2f  max %.2f  (%d pairs)\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back(), runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_bench prepare DIR [files] [rows] | pass DIR | walk DIR | compare DIR [runs]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = fs::absolute(argv[2]);  // the rows name the watch folder as the passes do
  if (mode == "prepare") return prepare(dir, argc > 3 ? std::atoi(argv[3]) : 100000, argc > 4 ? std::atoi(argv[4]) : 1);
  if (mode == "pass") return pass(dir);
  if (mode == "walk") return walk(dir);
  if (mode == "compare") return compare(fs::absolute(argv[0]), dir, argc > 3 ? std::atoi(argv[3]) : 9);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
