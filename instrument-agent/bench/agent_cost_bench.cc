// What the agent costs a lab PC, measured on the real program: the
// vestrana-instrument executable of this build run as `run` against a server
// in a process of its own, with its data folder, settings and token made the
// way the commands make them.
//
//   agent_cost_bench latency [files] [runs]
//       A file renamed into a folder watched by change notifications, to
//       stored on the server (the fake server, which records each file once
//       its bytes are in): `files` files one after another (100), each after
//       a random pause of up to half a second, with the global settle_secs at
//       1. Prints each run's p50 and p99 and, over the runs (3, run at the
//       same time, each with its own server, agent and folder), their
//       min/median/max beside the floor: the change debounce (2 s) plus the
//       settle time.
//   agent_cost_bench idle [files] [minutes] [runs]
//       The agent watching `files` files (100000) that the queue records as
//       uploaded, with the default timings, for `minutes` (5): CPU seconds per
//       minute (over the whole run, and from the second minute on, past the
//       start-up pass), peak and final resident memory; beside `find` walking
//       the same tree once per rescan interval (its CPU per walk, times the
//       walks per minute). Runs (1 by default) go at the same time.
//   agent_cost_bench small [files] [runs] [curl-files]
//       `files` files of 4 KiB (10000) renamed into a watched folder at once
//       (settle_secs 1), files per second from the first rename until the
//       sink has answered the last upload; then a loop of `curl -T`, one
//       process per file as a shell loop runs it, sending the same files to
//       the same sink (upload_sink, beside this program). Runs: 3, one after
//       another; min/median/max of both rates and of their ratio. The loop
//       takes the first `curl-files` of the files (all by default): one
//       process after another, its rate does not depend on how many there
//       are, and on a loaded machine a process can take a quarter second.
//
// Linux only, like every benchmark here; it reads /proc for the agent's CPU
// time and memory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "recorded_tree.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/token.h"
#include "testing/cpp_httplib.h"
#include "testing/temp_dir.h"
#include "upload/hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "fake-token";  // the standalone fake server's
constexpr double kDebounceSecs = 2.0;          // the program's change debounce

fs::path g_build;  // the build folder: the programs lie there

std::mutex g_print_mu;
template <class... A>
void say(const char* format, A... args) {
  std::lock_guard lock(g_print_mu);
  std::printf(format, args...);
  std::fflush(stdout);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// The nearest-rank percentile p (0..100) of `v`.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void print_spread(const char* name, const std::vector<double>& v, const char* unit) {
  const Spread s = spread(v);
  say("  %-34s %9.3f %9.3f %9.3f  %s\n", name, s.min, s.median, s.max, unit);
}

// --- child processes ---------------------------------------------------------

// Runs run at the same time, each starting its own agent and server: a
// child must hold no file or socket of this process (a staged file that
// another run's thread is writing, say), or an agent would see that file as
// still being written for as long as it lives.
void close_all_but_standard_streams(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// A child with its pid (for /proc), output to a file or a pipe; killed when
// dropped while it runs.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& output, int* stdout_pipe = nullptr) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
        return entry.starts_with(kv.first + "=");
      });
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int fds[2] = {-1, -1};
    if (stdout_pipe != nullptr && ::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    close_all_but_standard_streams(actions);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) ::close(fds[1]);
    if (stdout_pipe != nullptr) *stdout_pipe = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // SIGINT, as Ctrl+C; the exit status, or -1 when it did not end in a minute
  // (then it is killed).
  int interrupt_and_wait() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    const auto bound = Clock::now() + 60s;
    int status = 0;
    while (Clock::now() < bound) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until `pred` holds, polling every `step`; false past `bound`.
template <class Pred>
bool wait_until(Pred pred, Clock::duration bound, Clock::duration step = 5ms) {
  const auto deadline = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The standalone fake server of the tests: it hashes and records every file.
class FakeServer {
 public:
  explicit FakeServer(const fs::path& dir)
      : child_({(g_build / "vestrana-fake-server").string(), "--address-file", (dir / "address").string()}, {},
               dir / "server.log") {
    wait_until(
        [&] {
          // Not there until the server listens: each look may miss.
          url_ = vi::testing::read_bytes_if_present(dir / "address").value_or("");
          return !url_.empty();
        },
        60s, 10ms);
    if (!url_.empty()) client_.emplace(url_);
  }
  const std::string& url() const { return url_; }

  // The recorded files by path: size; empty when the server does not answer.
  std::vector<std::pair<std::string, std::uint64_t>> files() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    if (!client_) return out;
    auto res = client_->Get("/fake/files");
    if (!res || res->status != 200) return out;
    const auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& f : j["files"]) out.emplace_back(f["path"].get<std::string>(), f["size"].get<std::uint64_t>());
    return out;
  }
  bool holds(const std::string& path, std::uint64_t size) {
    for (const auto& [p, s] : files()) {
      if (p == path && s == size) return true;
    }
    return false;
  }

 private:
  Child child_;
  std::string url_;
  std::optional<httplib::Client> client_;
};

// The upload sink: answers every upload call and drops the bytes.
class Sink {
 public:
  Sink() : child_({(g_build / "bench" / "upload_sink").string()}, {}, {}, &out_) {
    char line[64] = {};
    std::size_t used = 0;
    while (out_ >= 0 && used + 1 < sizeof line) {
      const ssize_t n = ::read(out_, line + used, sizeof line - 1 - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      if (std::memchr(line, '\n', used) != nullptr) break;
    }
    int port = 0;
    if (std::sscanf(line, "port %d", &port) == 1 && port > 0) {
      url_ = "http://127.0.0.1:" + std::to_string(port);
      client_.emplace(url_);
    }
  }
  ~Sink() {
    if (out_ >= 0) ::close(out_);
  }
  const std::string& url() const { return url_; }

  // Uploads answered as stored so far; -1 when it does not answer.
  long stored() {
    if (!client_) return -1;
    auto res = client_->Get("/sink/stored");
    if (!res || res->status != 200) return -1;
    const nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j.contains("stored")) return -1;
    return j["stored"].get<long>();
  }

 private:
  int out_ = -1;
  Child child_;
  std::string url_;
  std::optional<httplib::Client> client_;
};

// --- the agent -------------------------------------------------------------------

// A data folder as `enroll` and `watch add` leave it: settings with the server
// and one watched folder, and the token protected under a key of its own.
struct AgentSetup {
  fs::path data;
  fs::path key;
  std::string server;
  fs::path watch;
  vi::WatchMode mode = vi::WatchMode::Auto;
  std::optional<std::uint64_t> settle_secs;
};

bool make_data_folder(const AgentSetup& setup) {
  static std::mutex key_mu;  // the key file is process-wide
  if (!vi::ensure_data_dirs(setup.data)) return false;
  vi::AgentConfig config;
  config.server = setup.server;
  vi::WatchConfig watch;
  watch.folder = setup.watch;
  watch.mode = setup.mode;
  config.watches.push_back(watch);
  if (setup.settle_secs) config.settle_secs = *setup.settle_secs;
  if (auto saved = vi::save_config(vi::config_path(setup.data), config); !saved) {
    std::fprintf(stderr, "settings: %s\n", saved.error().chain().c_str());
    return false;
  }
  std::lock_guard lock(key_mu);
  vi::platform::set_protect_key_file(setup.key);
  if (auto written = vi::write_token(vi::token_path(setup.data), kToken); !written) {
    std::fprintf(stderr, "token: %s\n", written.error().chain().c_str());
    return false;
  }
  return true;
}

std::unique_ptr<Child> start_agent(const AgentSetup& setup, const fs::path& log) {
  auto child = std::make_unique<Child>(
      std::vector<std::string>{(g_build / "vestrana-instrument").string(), "run", "--data-dir", setup.data.string()},
      std::vector<std::pair<std::string, std::string>>{{"VESTRANA_INSTRUMENT_DIR", ""},
                                                       {"VESTRANA_BACKEND_URL", ""},
                                                       {"VESTRANA_INSTRUMENT_TEST_KEY_FILE", setup.key.string()}},
      log);
  return child->pid() > 0 ? std::move(child) : nullptr;
}

// A watched folder in events mode with settle_secs 1, a staging folder on the
// same file system to rename from, and the agent running on them.
struct DropAgent {
  fs::path exports, staging;
  std::unique_ptr<Child> agent;  // null when it could not be set up
};

DropAgent start_drop_agent(const fs::path& dir, const std::string& server) {
  DropAgent out{dir / "exports", dir / "staging", nullptr};
  fs::create_directories(out.exports);
  fs::create_directories(out.staging);
  const AgentSetup setup{dir / "data", dir / "key" / "protect.key", server, out.exports, vi::WatchMode::Events, 1};
  if (make_data_folder(setup)) out.agent = start_agent(setup, dir / "agent.log");
  return out;
}

std::string random_bytes(std::mt19937_64& gen, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// --- latency -----------------------------------------------------------------------

struct LatencyRun {
  bool ok = false;
  std::vector<double> latencies;  // seconds
};

LatencyRun latency_run(int run, int files) {
  LatencyRun result;
  vi::testing::TempDir dir("vi-latency-bench");
  FakeServer server(dir.path());
  if (server.url().empty()) {
    std::fprintf(stderr, "run %d: the fake server did not start\n", run);
    return result;
  }
  auto [exports, staging, agent] = start_drop_agent(dir.path(), server.url());
  if (!agent) return result;

  std::mt19937_64 gen(1000 + static_cast<std::uint64_t>(run));
  std::uniform_int_distribution<int> pause_ms(0, 500);
  // One file lets the agent finish starting; not counted.
  for (int i = -1; i < files; ++i) {
    const std::string name = i < 0 ? "warm-up.dat" : "result-" + std::to_string(i) + ".dat";
    const std::string bytes = random_bytes(gen, 16 * 1024);
    vi::testing::write_bytes(staging / name, bytes);
    if (i >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(gen)));
    const auto t0 = Clock::now();
    fs::rename(staging / name, exports / name);
    if (!wait_until([&] { return server.holds(name, bytes.size()); }, i < 0 ? 180s : 60s)) {
      std::fprintf(stderr, "run %d: %s was not stored within the bound; agent log in %s\n", run, name.c_str(),
                   (dir / "agent.log").c_str());
      std::fprintf(stderr, "%s\n", vi::testing::read_bytes(dir / "agent.log").c_str());
      return result;
    }
    if (i >= 0) result.latencies.push_back(secs(Clock::now() - t0));
  }
  if (agent->interrupt_and_wait() != 0) std::fprintf(stderr, "run %d: the agent did not stop cleanly\n", run);
  result.ok = true;
  const double p50 = percentile(result.latencies, 50), p99 = percentile(result.latencies, 99);
  say("run %d: p50 %.3f s, p99 %.3f s, min %.3f s, max %.3f s over %d files\n", run, p50, p99,
      *std::min_element(result.latencies.begin(), result.latencies.end()),
      *std::max_element(result.latencies.begin(), result.latencies.end()), files);
  return result;
}

int latency(int files, int runs) {
  std::vector<LatencyRun> results(static_cast<std::size_t>(runs));
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < runs; ++r) threads.emplace_back([&, r] { results[r] = latency_run(r + 1, files); });
  }
  std::vector<double> p50, p99;
  for (const auto& r : results) {
    if (!r.ok) return 1;
    p50.push_back(percentile(r.latencies, 50));
    p99.push_back(percentile(r.latencies, 99));
  }
  const double floor = kDebounceSecs + 1.0;
  say("\nlatency, rename to stored: %d files per run, %d runs at the same time; floor %.1f s (debounce 2 s + "
      "settle 1 s)\n",
      files, runs, floor);
  say("  %-34s %9s %9s %9s\n", "", "min", "median", "max");
  print_spread("p50", p50, "s");
  print_spread("p99", p99, "s");
  std::vector<double> over;
  for (double v : p99) over.push_back(v - floor);
  print_spread("p99 above the floor (goal <= 0.1)", over, "s");
  return 0;
}

// --- idle ---------------------------------------------------------------------------

struct ProcSample {
  double cpu = 0;     // user + system seconds
  double sys = 0;     // of which system (kernel) seconds
  double rss_mib = 0;
  double hwm_mib = 0;
};

std::optional<ProcSample> sample(pid_t pid) {
  ProcSample s;
  const std::string text = vi::testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command's closing parenthesis, from field 3 (state) on;
  // utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpu = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  s.sys = std::stod(fields[12]) / tick;
  std::istringstream status(vi::testing::read_bytes("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) s.hwm_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

struct IdleRun {
  bool ok = false;
  double cpu_per_min = 0;         // over the whole run
  double sys_per_min = 0;         // of which in the kernel
  double steady_cpu_per_min = 0;  // from the second minute on
  double first_minute_cpu = 0;
  double peak_mib = 0;
  double end_mib = 0;
  double find_cpu_per_min = 0;
  double find_sys_per_min = 0;
  double find_wall = 0;  // one walk
};

struct FindRun {
  double cpu = -1, sys = -1, wall = -1;  // seconds
};

// One `find` over `tree`, listing what a scan reads (size and time of each
// file).
FindRun find_once(const fs::path& tree) {
  const std::vector<std::string> args = {"/usr/bin/find", tree.string(), "-printf", "%s %T@\\n"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  close_all_but_standard_streams(actions);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = secs(Clock::now() - t0);
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {tv(usage.ru_utime) + tv(usage.ru_stime), tv(usage.ru_stime), wall};
}

IdleRun idle_run(int run, int files, int minutes) {
  IdleRun result;
  vi::testing::TempDir dir("vi-idle-bench");
  const fs::path watch = dir / "watch";
  auto rows = vi::bench::prepare_recorded_tree(watch, dir / "data" / "queue.sqlite", files, 1);
  if (!rows) {
    std::fprintf(stderr, "run %d: %s\n", run, rows.error().chain().c_str());
    return result;
  }
  FakeServer server(dir.path());
  if (server.url().empty()) return result;
  const AgentSetup setup{dir / "data", dir / "key" / "protect.key", server.url(), watch, vi::WatchMode::Auto, {}};
  if (!make_data_folder(setup)) return result;
  const vi::AgentConfig defaults;
  say("run %d: %ld recorded files ready; watching for %d minutes\n", run, *rows, minutes);

  auto agent = start_agent(setup, dir / "agent.log");
  if (!agent) return result;
  const auto t0 = Clock::now();
  std::optional<ProcSample> last, at_first_minute;
  for (int s = 1; s <= minutes * 60; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    auto now = sample(agent->pid());
    if (!now) {
      std::fprintf(stderr, "run %d: the agent ended early; its log:\n%s\n", run,
                   vi::testing::read_bytes(dir / "agent.log").c_str());
      return result;
    }
    last = now;
    if (s == 60) at_first_minute = now;
  }
  // Anything uploaded means the rows did not match the files: the run
  // measured uploading, not watching.
  const auto uploaded = server.files().size();
  if (agent->interrupt_and_wait() != 0) std::fprintf(stderr, "run %d: the agent did not stop cleanly\n", run);
  if (uploaded != 0) {
    std::fprintf(stderr, "run %d: %zu files were uploaded; the recorded rows did not match the tree\n", run, uploaded);
    return result;
  }

  std::vector<double> find_cpu, find_sys, find_wall;
  (void)find_once(watch);  // the same warm caches the agent's passes had
  for (int i = 0; i < 5; ++i) {
    const FindRun walk = find_once(watch);
    find_cpu.push_back(walk.cpu);
    find_sys.push_back(walk.sys);
    find_wall.push_back(walk.wall);
  }
  result.ok = true;
  result.cpu_per_min = last->cpu / minutes;
  result.sys_per_min = last->sys / minutes;
  result.first_minute_cpu = at_first_minute ? at_first_minute->cpu : last->cpu;
  result.steady_cpu_per_min = minutes > 1 ? (last->cpu - result.first_minute_cpu) / (minutes - 1) : result.cpu_per_min;
  result.peak_mib = last->hwm_mib;
  result.end_mib = last->rss_mib;
  result.find_cpu_per_min = spread(find_cpu).median * 60.0 / static_cast<double>(defaults.rescan_secs);
  result.find_sys_per_min = spread(find_sys).median * 60.0 / static_cast<double>(defaults.rescan_secs);
  result.find_wall = spread(find_wall).median;
  say("run %d: CPU %.3f s/min (from minute 2: %.3f s/min, first minute %.3f s), memory peak %.1f MiB, end %.1f "
      "MiB; find %.3f s CPU/min\n",
      run, result.cpu_per_min, result.steady_cpu_per_min, result.first_minute_cpu, result.peak_mib, result.end_mib,
      result.find_cpu_per_min);
  return result;
}

int idle(int files, int minutes, int runs) {
  std::vector<IdleRun> results(static_cast<std::size_t>(runs));
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < runs; ++r) threads.emplace_back([&, r] { results[r] = idle_run(r + 1, files, minutes); });
  }
  std::vector<double> cpu, sys, steady, first, peak, end, find_cpu, find_sys, find_wall, ratio;
  for (const auto& r : results) {
    if (!r.ok) return 1;
    cpu.push_back(r.cpu_per_min);
    sys.push_back(r.sys_per_min);
    find_sys.push_back(r.find_sys_per_min);
    ratio.push_back(r.steady_cpu_per_min / r.find_cpu_per_min);
    steady.push_back(r.steady_cpu_per_min);
    first.push_back(r.first_minute_cpu);
    peak.push_back(r.peak_mib);
    end.push_back(r.end_mib);
    find_cpu.push_back(r.find_cpu_per_min);
    find_wall.push_back(r.find_wall);
  }
  say("\nidle: %d recorded files, default timings, %d minutes, %d runs at the same time\n", files, minutes, runs);
  say("  %-34s %9s %9s %9s\n", "", "min", "median", "max");
  print_spread("agent CPU (goal < 0.6 s/min)", cpu, "CPU s per minute");
  print_spread("  of which in the kernel", sys, "CPU s per minute");
  print_spread("agent CPU from minute 2", steady, "CPU s per minute");
  print_spread("agent CPU in the first minute", first, "CPU s");
  print_spread("agent memory peak (goal < 50)", peak, "MiB");
  print_spread("agent memory at the end", end, "MiB");
  print_spread("find once per rescan interval", find_cpu, "CPU s per minute");
  print_spread("  of which in the kernel", find_sys, "CPU s per minute");
  print_spread("agent from minute 2 / find", ratio, "");
  print_spread("find, one walk", find_wall, "s wall");
  return 0;
}

// --- many small files ---------------------------------------------------------------

struct SmallRun {
  bool ok = false;
  double agent_fps = 0;
  double agent_after_floor_fps = 0;  // with the floor (debounce + settle) taken off
  double curl_fps = 0;
};

bool curl_put(const std::string& url, const fs::path& file, const std::string& name, const std::string& sha256) {
  const std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:", "-H",
                                         std::string("Authorization: Bearer ") + kToken, "-H",
                                         "X-Client-Type: instrument-agent", "-H", "x-vestrana-sha256: " + sha256, "-T",
                                         file.string(), url + "/api/instrument/upload?path=bench%2F" + name};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  close_all_but_standard_streams(actions);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

SmallRun small_run(int run, int files, int curl_files, Sink& sink) {
  SmallRun result;
  vi::testing::TempDir dir("vi-small-bench");
  auto [exports, staging, agent] = start_drop_agent(dir.path(), sink.url());
  if (!agent) return result;

  std::mt19937_64 gen(2000 + static_cast<std::uint64_t>(run));
  // The agent up and uploading before the clock starts.
  const long before_warm_up = sink.stored();
  vi::testing::write_bytes(staging / "warm-up.dat", random_bytes(gen, 4096));
  fs::rename(staging / "warm-up.dat", exports / "warm-up.dat");
  if (!wait_until([&] { return sink.stored() > before_warm_up; }, 180s, 20ms)) {
    std::fprintf(stderr, "run %d: the warm-up file was not stored; agent log:\n%s\n", run,
                 vi::testing::read_bytes(dir / "agent.log").c_str());
    return result;
  }

  std::vector<std::string> names, hashes;
  for (int i = 0; i < files; ++i) {
    names.push_back("sample-" + std::to_string(i) + ".csv");
    const std::string bytes = random_bytes(gen, 4096);
    hashes.push_back(vi::sha256_hex(bytes));
    vi::testing::write_bytes(staging / names.back(), bytes);
  }
  const long start = sink.stored();
  const auto t0 = Clock::now();
  for (const auto& name : names) fs::rename(staging / name, exports / name);
  if (!wait_until([&] { return sink.stored() >= start + files; }, 1800s, 10ms)) {
    std::fprintf(stderr, "run %d: the agent stored %ld of %d files in 30 minutes\n", run, sink.stored() - start, files);
    return result;
  }
  const double agent_secs = secs(Clock::now() - t0);
  if (agent->interrupt_and_wait() != 0) std::fprintf(stderr, "run %d: the agent did not stop cleanly\n", run);

  const long curl_start = sink.stored();
  const auto t1 = Clock::now();
  for (int i = 0; i < curl_files; ++i) {
    if (!curl_put(sink.url(), exports / names[i], names[i], hashes[i])) {
      std::fprintf(stderr, "run %d: curl failed on %s\n", run, names[i].c_str());
      return result;
    }
  }
  const double curl_secs = secs(Clock::now() - t1);
  if (sink.stored() != curl_start + curl_files) {
    std::fprintf(stderr, "run %d: the sink counted %ld curl uploads of %d\n", run, sink.stored() - curl_start,
                 curl_files);
    return result;
  }
  result.ok = true;
  result.agent_fps = files / agent_secs;
  result.agent_after_floor_fps = files / std::max(agent_secs - (kDebounceSecs + 1.0), 1e-3);
  result.curl_fps = curl_files / curl_secs;
  say("run %d: agent %d files in %.2f s (%.1f files/s), curl loop %d files in %.2f s (%.1f files/s)\n", run, files,
      agent_secs, result.agent_fps, curl_files, curl_secs, result.curl_fps);
  return result;
}

int small(int files, int runs, int curl_files) {
  Sink sink;
  if (sink.url().empty()) {
    std::fprintf(stderr, "the sink did not start (is upload_sink beside this program?)\n");
    return 1;
  }
  std::vector<double> agent, after_floor, curl, ratio;
  for (int r = 1; r <= runs; ++r) {
    const SmallRun result = small_run(r, files, curl_files, sink);
    if (!result.ok) return 1;
    agent.push_back(result.agent_fps);
    after_floor.push_back(result.agent_after_floor_fps);
    curl.push_back(result.curl_fps);
    ratio.push_back(result.agent_fps / result.curl_fps);
  }
  say("\nmany small files: %d files of 4 KiB dropped at once, settle_secs 1, %d runs; curl loop over %d of them\n",
      files, runs, curl_files);
  say("  %-34s %9s %9s %9s\n", "", "min", "median", "max");
  print_spread("agent, drop to all stored", agent, "files/s");
  print_spread("agent, less the 3 s floor", after_floor, "files/s");
  print_spread("curl -T loop", curl, "files/s");
  print_spread("agent / curl (goal >= 1)", ratio, "");
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: agent_cost_bench latency [files] [runs] | idle [files] [minutes] [runs] | small [files] "
               "[runs] [curl-files]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto self = vi::platform::current_executable();
  if (!self) return usage();
  g_build = self->parent_path().parent_path();
  const std::string mode = argv[1];
  const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "latency" && arg(2, 100) > 0 && arg(3, 3) > 0) return latency(arg(2, 100), arg(3, 3));
  if (mode == "idle" && arg(2, 100000) > 0 && arg(3, 5) > 0 && arg(4, 1) > 0) {
    return idle(arg(2, 100000), arg(3, 5), arg(4, 1));
  }
  if (mode == "small" && arg(2, 10000) > 0 && arg(3, 3) > 0) {
    const int files = arg(2, 10000);
    const int curl_files = arg(4, files);
    if (curl_files > 0 && curl_files <= files) return small(files, arg(3, 3), curl_files);
  }
  return usage();
}
