/*
 * Implements the flag as one State shared by the sender and all receivers. A send bumps the
 * version under the mutex and wakes waiters and listeners, and each receiver compares that version
 * with the one it last saw. Releasing the sender marks it gone, which waits and has_changed report
 * as a change.
 */
#include "agent/stop_flag.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vi {

namespace flag_detail {

// The atomics are written under `mutex` and may be read without it, so that
// a wait that watches this flag beside its own lock never takes this lock.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> value{false};
  // Counts sends, so two sends of the same value are still two changes; a receiver whose seen_
  // lags it has a change not yet consumed.
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> sender_alive{true};
  std::size_t receivers = 0;  // guarded by mutex
  std::uint64_t next_listener = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;  // guarded by mutex

  void notify_locked() {
    changed.notify_all();
    for (auto& [id, fn] : listeners) fn();
  }
};

}  // namespace flag_detail

using flag_detail::State;

std::pair<FlagSender, FlagReceiver> make_flag(bool initial) {
  auto state = std::make_shared<State>();
  state->value = initial;
  // The first receiver starts at version 0, so it sees no change until the first send.
  FlagReceiver receiver(state, 0);
  return {FlagSender(state), std::move(receiver)};
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // Zero or negative timeouts expire at once; one past the clock's range clamps to max, which
  // wait_changed_until treats as no deadline.
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::chrono::nanoseconds saturating_seconds(std::uint64_t secs, std::chrono::nanoseconds second) {
  if (secs == 0 || second <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const auto unit = static_cast<std::uint64_t>(second.count());
  const auto longest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
  // Divides before multiplying: with second = 1 s, unit is 1e9 and longest / unit is 9223372036,
  // so any larger secs saturates instead of overflowing.
  if (secs > longest / unit) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * unit));
}

// --- sender ---

FlagSender& FlagSender::operator=(FlagSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

FlagSender::~FlagSender() { release(); }

void FlagSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock so a waiter between its checks and its sleep cannot miss the wake.
    state_->sender_alive = false;
    state_->notify_locked();
  }
  state_.reset();
}

bool FlagSender::send(bool value) {
  std::lock_guard lock(state_->mutex);
  if (state_->receivers == 0) return false;
  state_->value = value;
  state_->version.fetch_add(1);
  state_->notify_locked();
  return true;
}

// Starts at the current version, so only sends after subscribe count as changes.
FlagReceiver FlagSender::subscribe() const { return FlagReceiver(state_, state_->version.load()); }

std::size_t FlagSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

// --- receiver ---

FlagReceiver::FlagReceiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

FlagReceiver::FlagReceiver(const FlagReceiver& other) : FlagReceiver(other.state_, other.seen_) {}

FlagReceiver& FlagReceiver::operator=(const FlagReceiver& other) {
  if (this != &other) *this = FlagReceiver(other);
  return *this;
}

// A moved-from receiver keeps a null state_, which its destructor skips, so moving leaves the
// count unchanged.
FlagReceiver::FlagReceiver(FlagReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}

FlagReceiver& FlagReceiver::operator=(FlagReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

FlagReceiver::~FlagReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

bool FlagReceiver::value() const { return state_->value.load(); }

bool FlagReceiver::has_changed() const { return state_->version.load() != seen_ || !state_->sender_alive.load(); }

void FlagReceiver::mark_seen() { seen_ = state_->version.load(); }

FlagReceiver::Wait FlagReceiver::wait_changed_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Checked before each sleep and after each wake, so a send before the wait or a spurious wake
    // is handled; a change wins over the sender being gone.
    if (state_->version.load() != seen_) {
      seen_ = state_->version.load();
      return Wait::Changed;
    }
    if (!state_->sender_alive.load()) return Wait::SenderGone;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->changed.wait(lock);
    } else if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A send or release racing the deadline still counts and is returned on the next turn; only
      // an unchanged, live flag times out.
      if (state_->version.load() == seen_ && state_->sender_alive.load()) return Wait::TimedOut;
    }
  }
}

FlagReceiver::Wait FlagReceiver::wait_changed_for(std::chrono::nanoseconds timeout) {
  return wait_changed_until(deadline_after(timeout));
}

FlagReceiver::Listener::~Listener() {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->listeners, [this](const auto& entry) { return entry.first == id_; });
}

std::unique_ptr<FlagReceiver::Listener> FlagReceiver::listen(std::function<void()> listener) const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = state_->next_listener++;
  state_->listeners.emplace_back(id, std::move(listener));
  return std::unique_ptr<Listener>(new Listener(state_, id));
}

// --- sleep ---

bool sleep_or_shutdown(FlagReceiver& stop, std::chrono::nanoseconds duration) {
  // A true flag returns before any wait, even if its change was already seen.
  if (stop.value()) return true;
  switch (stop.wait_changed_for(duration)) {
    case FlagReceiver::Wait::Changed:
    case FlagReceiver::Wait::SenderGone:
      return true;
    case FlagReceiver::Wait::TimedOut:
      break;
  }
  return stop.value();
}

}  // namespace vi
