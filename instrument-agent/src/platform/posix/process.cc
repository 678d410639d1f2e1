/*
 * Starts child programs with posix_spawn and controls them through a ChildProcess that holds the
 * process id, where 0 means none. Each spawn_process or run_process call builds a FileActions that
 * sets up the standard streams. It then hands that to start, which also closes every higher
 * descriptor, merges the environment and resets the signal state before spawning. run_process
 * reads the child's stdout and stderr through two pipes until both end, then waits. A successful
 * wait or wait_for, or any failed one, clears the id; after that every control method fails with a
 * "no child process" error.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/os_error.h"
#include "platform/posix/fd.h"

// The running process's own environment, which start copies before applying the caller's
// overrides.
extern char** environ;

namespace vi::platform {
namespace {

// The file actions of one start, released with it.
class FileActions {
 public:
  // If init fails, rc_ is nonzero, so every later add is skipped and start reports the init error;
  // initialised_ keeps destroy from running on actions that were never set up.
  FileActions() : rc_(posix_spawn_file_actions_init(&actions_)), initialised_(rc_ == 0) {}
  ~FileActions() {
    if (initialised_) posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would destroy the same actions object a second time.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // Each call adds one action; the first failure stays and is reported by start().
  void open(int fd, const char* path, int flags) {
    // Mode 0 only matters with O_CREAT, which the callers here never pass.
    if (rc_ == 0) rc_ = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  void dup2(int from, int to) {
    if (rc_ == 0) rc_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
  }

  int rc() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int rc_;
  bool initialised_;
};

// Starts the program with the standard streams that `actions` set up (the
// caller's where they set none). Every other descriptor is closed in the
// child, close-on-exec or not: a descriptor that a library opened without
// the flag, or that another thread opened a moment before, would otherwise
// stay open in the child for its whole life (a write handle of a file that
// the agent then sees as still being written, a pipe whose reader never sees
// its end).
Result<pid_t> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, FileActions& actions) {
  int rc = actions.rc();
  // Actions run in the order added, so the opens and dup2s have already placed their descriptors
  // on 0–2. Closing from 3 up then drops the pipe or file descriptors they were copied from.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return std::unexpected(os_error(rc));

  std::vector<std::string> env_strings;
  // An inherited entry is dropped only when an override's name matches it exactly up to the '='.
  // An override "PATH" drops "PATH=/bin" but keeps "PATHEXT=x", because the character after "PATH"
  // there is 'E'. A name given twice in `env` is appended twice.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

  // argv[0] is the program path, followed by `args`. posix_spawn wants mutable char*, so it gets
  // local copies that live until it returns.
  std::string path = program.native();
  std::vector<char*> argv{path.data()};
  std::vector<std::string> arg_copies(args);
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with a clean signal state: nothing blocked, every
  // action the default (exec keeps a mask and ignored signals otherwise).
  posix_spawnattr_t attr;
  if (rc = posix_spawnattr_init(&attr); rc != 0) return std::unexpected(os_error(rc));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn takes `path` as given, with no search through PATH.
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), actions.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The link that Linux keeps for the running executable.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return path;
}

// The moved-from object gets 0, so its destructor neither waits nor reaps.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : native_(std::exchange(other.native_, 0)) {}

ChildProcess::~ChildProcess() {
  // Blocks until the child ends, so a dropped child is reaped rather than left as a zombie.
  if (native_ != 0) ignore_error(wait(), "reaped only: whoever dropped the child wants neither its code nor a failure");
}

Result<int> ChildProcess::wait() {
  if (native_ == 0) return fail("no child process to wait for");
  auto pid = static_cast<pid_t>(native_);
  int status = 0;
  for (;;) {
    // A signal interrupting waitpid is retried. Any other error gives up the id, so the destructor
    // does not try again.
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) {
      native_ = 0;
      return std::unexpected(last_os_error());
    }
  }
  native_ = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Shell convention: a child killed by SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail("child process ended in an unknown way");
}

Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (native_ == 0) return fail("no child process to wait for");
  auto pid = static_cast<pid_t>(native_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. It is polled every 5 ms until the
    // deadline, and a zero or negative timeout still checks once.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      native_ = 0;
      return std::unexpected(last_os_error());
    }
    if (got == pid) {
      native_ = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return fail("child process ended in an unknown way");
    }
    // On timeout the id is kept, so the caller can still kill, wait on or poll the child.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<void> ChildProcess::interrupt() {
  if (native_ == 0) return fail("no child process to interrupt");
  // This and the four methods below each send one signal (SIGINT, SIGKILL, SIGTERM, SIGSTOP,
  // SIGCONT) and return at once. None of them waits or clears the id, so wait still has to collect
  // the child.
  if (::kill(static_cast<pid_t>(native_), SIGINT) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> ChildProcess::kill() {
  if (native_ == 0) return fail("no child process to end");
  if (::kill(static_cast<pid_t>(native_), SIGKILL) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> ChildProcess::request_stop() {
  if (native_ == 0) return fail("no child process to stop");
  if (::kill(static_cast<pid_t>(native_), SIGTERM) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> ChildProcess::pause() {
  if (native_ == 0) return fail("no child process to pause");
  if (::kill(static_cast<pid_t>(native_), SIGSTOP) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> ChildProcess::resume() {
  if (native_ == 0) return fail("no child process to resume");
  if (::kill(static_cast<pid_t>(native_), SIGCONT) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  // With no actions added, the child shares the caller's descriptors 0–2; start closes only those
  // above.
  FileActions actions;
  VI_ASSIGN(pid, start(program, args, env, actions));
  return ChildProcess(static_cast<std::intptr_t>(pid));
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::filesystem::path& output) {
  // The file is truncated if it exists. O_CLOEXEC keeps it from other children, while dup2 in the
  // child clears that flag on its copies at 1 and 2. The parent's Fd closes when this returns.
  Fd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return std::unexpected(last_os_error());
  FileActions actions;
  // Stdin from /dev/null means the child can never block reading the caller's input.
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(file.get(), STDOUT_FILENO);
  actions.dup2(file.get(), STDERR_FILENO);
  VI_ASSIGN(pid, start(program, args, env, actions));
  return ChildProcess(static_cast<std::intptr_t>(pid));
}

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  // In each pair, first is used as the read end and second as the write end.
  VI_ASSIGN(out, make_pipe());
  VI_ASSIGN(err, make_pipe());

  FileActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out.second.get(), STDOUT_FILENO);
  actions.dup2(err.second.get(), STDERR_FILENO);
  VI_ASSIGN(pid, start(program, args, env, actions));
  ChildProcess child(static_cast<std::intptr_t>(pid));
  // Only the child may hold the write ends now, so the reads end when it does.
  out.second.reset();
  err.second.reset();

  ProcessOutput result;
  // Waiting on both pipes at once means a child that fills one pipe while the other is being read
  // cannot stall both sides. The buffer allows 64 KiB per read.
  pollfd fds[2] = {{out.first.get(), POLLIN, 0}, {err.first.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());  // the child is still collected by its destructor
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Hangup also sets revents, so a closed pipe reaches read and returns 0. End of file or an
      // error then sets that slot to -1, which poll ignores.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  // Called only once both pipes have ended, so the child has usually exited already. The returned
  // code follows wait's rules.
  VI_ASSIGN(code, child.wait());
  result.exit_code = code;
  return result;
}

}  // namespace vi::platform
