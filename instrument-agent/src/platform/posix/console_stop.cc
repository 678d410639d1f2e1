#include "platform/console_stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace vi::platform {
namespace {

std::atomic<bool> g_listening{false};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signals stay blocked in every thread but the listener's, which takes
// them with sigwait; no handler runs in signal context. After the second
// one the listener unblocks them in its own thread and sends that signal
// again to itself, so that it meets its default action there and ends the
// process as an unheard one would.
class SignalStop final : public ConsoleStop {
 public:
  SignalStop(std::function<void()> on_stop, std::function<void()> before_end, const sigset_t& old_mask)
      : on_stop_(std::move(on_stop)), before_end_(std::move(before_end)), old_mask_(old_mask) {}

  Result<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(os_error(e.code().value()));
    }
    return {};
  }

  ~SignalStop() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        closing_ = true;
      }
      // In sigwait, or about to be: wake it with a signal meant for that
      // thread alone, which it takes as the request to end.
      pthread_kill(thread_.native_handle(), SIGTERM);
      thread_.join();
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    g_listening = false;
  }

 private:
  // The next stop signal, or none when the listener is closing.
  std::optional<int> next_request() {
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::lock_guard lock(mu_);
    if (closing_) return std::nullopt;
    return sig;
  }

  void run() {
    if (!next_request()) return;
    on_stop_();
    const std::optional<int> again = next_request();
    if (!again) return;
    if (before_end_) before_end_();
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_kill(pthread_self(), *again);
  }

  std::function<void()> on_stop_;
  std::function<void()> before_end_;
  sigset_t old_mask_;
  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ConsoleStop>> listen_console_stop(std::function<void()> on_stop,
                                                         std::function<void()> before_end) {
  if (g_listening.exchange(true)) return fail("a console stop listener exists already");
  // An ignored signal is discarded before sigwait could take it; a program
  // started in the background by a script ignores SIGINT that way.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &default_action, nullptr) != 0) {
      g_listening = false;
      return fail(last_os_error());
    }
  }
  const sigset_t set = stop_signals();
  sigset_t old_mask;
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &old_mask); rc != 0) {
    g_listening = false;
    return fail(os_error(rc));
  }
  auto stop = std::make_unique<SignalStop>(std::move(on_stop), std::move(before_end), old_mask);
  // On failure the listener's destructor gives the mask back.
  VI_TRY(stop->start());
  return std::unique_ptr<ConsoleStop>(std::move(stop));
}

}  // namespace vi::platform
