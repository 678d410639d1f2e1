// Start-up cost of the status command: `vestrana-instrument status` on a data
// folder whose queue holds 100,000 rows, timed as a whole process (start,
// settings, queue counts, status file, service query, output, exit), beside
// the sqlite3 shell counting the same rows by state, the least any program
// must do to show those counts. Medians of several runs, and their ratio.
//
//   status_startup_bench [program] [rows] [runs]
//
// program: the vestrana-instrument executable (default: the one of this
// build, beside the bench folder); rows: 100000; runs: 21. The sqlite3 shell
// (Debian package sqlite3) is timed only when it is installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "queue_rows.h"
#include "store/queue_store.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rows of a lab PC after a year of use: mostly uploaded, a few waiting,
// failed, skipped or superseded.
bool fill(const fs::path& db_path, long rows) {
  auto store = vi::open_queue_store(db_path);  // the schema, as the agent makes it
  if (!store) return false;
  store->reset();
  static const char* const kStates[] = {"done", "done", "done", "done", "done", "done",
                                        "done", "skipped", "superseded", "queued", "failed"};
  return vi::bench::fill_queue(db_path, rows, "/data/export", [](long i) { return kStates[i % std::size(kStates)]; });
}

// The median wall time of `runs` runs (after one not counted), in ms; a
// negative value when a run failed.
double median_ms(const fs::path& program, const std::vector<std::string>& args, int runs, std::string* first_out) {
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto t0 = Clock::now();
    auto run = vi::platform::run_process(program, args, {});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!run || run->exit_code != 0) {
      std::fprintf(stderr, "%s failed: %s\n", program.string().c_str(),
                   run ? run->err.c_str() : run.error().chain().c_str());
      return -1;
    }
    if (i == 0 && first_out != nullptr) *first_out = run->out;
    if (i > 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto self = vi::platform::current_executable();
  fs::path program = argc > 1 ? fs::path(argv[1])
                              : (self ? self->parent_path().parent_path() / "vestrana-instrument" : fs::path());
  const long rows = argc > 2 ? std::atol(argv[2]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 21;
  if (rows < 1 || runs < 1) {
    std::fprintf(stderr, "usage: status_startup_bench [program] [rows] [runs]\n");
    return 2;
  }

  vi::testing::TempDir dir("vi-status-bench");
  const fs::path data = dir / "data";
  fs::create_directories(data / "logs");
  if (!fill(data / "queue.sqlite", rows)) {
    std::fprintf(stderr, "could not fill the queue database\n");
    return 1;
  }

  std::string status_out;
  const double status_ms = median_ms(program, {"status", "--data-dir", data.string()}, runs, &status_out);
  if (status_ms < 0) return 1;
  std::printf("%s", status_out.c_str());
  std::printf("%ld rows, median of %d runs (wall time of the whole process)\n", rows, runs);
  std::printf("  vestrana-instrument status    %8.2f ms\n", status_ms);

  const fs::path sqlite3_shell = "/usr/bin/sqlite3";
  if (!fs::exists(sqlite3_shell)) {
    std::printf("  sqlite3 shell                 not installed (Debian package sqlite3)\n");
    return 0;
  }
  const double shell_ms = median_ms(
      sqlite3_shell, {(data / "queue.sqlite").string(), "select state,count(*) from items group by state"}, runs,
      nullptr);
  if (shell_ms < 0) return 1;
  std::printf("  sqlite3 count by state        %8.2f ms\n", shell_ms);
  std::printf("  ratio                         %8.2f\n", status_ms / shell_ms);
  return 0;
}
