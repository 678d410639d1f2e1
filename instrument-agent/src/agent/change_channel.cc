/*
 * Implements the channel around one shared State, which every sender and the receiver hold through
 * a shared_ptr and whose fields change only under its mutex. Each sender adds itself to `senders`
 * when built and removes itself in release. `send` raises `messages` and wakes a waiter. `wait`
 * checks the deadline, the message count and the stop flag, then sleeps on the condition variable,
 * which both `send` and the stop flag's listener notify. Releasing the receiver marks it gone, so
 * later sends are dropped.
 */
#include "agent/change_channel.h"

#include <condition_variable>
#include <mutex>
#include <random>

namespace vi {

namespace change_detail {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t messages = 0;  // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};

}  // namespace change_detail

using change_detail::State;

std::pair<ChangeSender, ChangeReceiver> make_change_channel() {
  auto state = std::make_shared<State>();
  return {ChangeSender(state), ChangeReceiver(state)};
}

// --- sender ---

ChangeSender::ChangeSender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Delegating to the private constructor makes the copy a counted sender of its own.
ChangeSender::ChangeSender(const ChangeSender& other) : ChangeSender(other.state_) {}

ChangeSender& ChangeSender::operator=(const ChangeSender& other) {
  // Builds a counted copy, then move-assigns it, so this sender's old state is released first.
  if (this != &other) *this = ChangeSender(other);
  return *this;
}

// The moved-from sender is left without state, so its release does nothing and `senders` stays
// unchanged.
ChangeSender::ChangeSender(ChangeSender&& other) noexcept : state_(std::move(other.state_)) {}

ChangeSender& ChangeSender::operator=(ChangeSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChangeSender::~ChangeSender() { release(); }

void ChangeSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // Notified after the lock is dropped; a woken waiter rechecks its three conditions, and the
  // sender count is not one of them.
  state_->changed.notify_all();
  state_.reset();
}

void ChangeSender::send() const {
  {
    std::lock_guard lock(state_->mutex);
    // Once the receiver is gone, `messages` stays at zero and a send returns after only taking the
    // mutex.
    if (!state_->receiver_alive) return;
    ++state_->messages;
  }
  state_->changed.notify_all();
}

// --- receiver ---

ChangeReceiver::ChangeReceiver(ChangeReceiver&& other) noexcept : state_(std::move(other.state_)) {}

ChangeReceiver& ChangeReceiver::operator=(ChangeReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChangeReceiver::~ChangeReceiver() { release(); }

void ChangeReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->messages = 0;
  }
  state_.reset();
}

std::uint64_t ChangeReceiver::drain() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->messages, 0);
}

std::uint64_t ChangeReceiver::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

bool ChangeReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0;
}

ChangeReceiver::Wait ChangeReceiver::wait(FlagReceiver& stop, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // Each waiting thread gets its own generator, seeded once, so no other thread touches it.
  thread_local std::minstd_rand random{std::random_device{}()};
  // The listener runs under the flag's lock and takes ours; ours is never
  // held while the flag's is taken (has_changed reads atomics only).
  auto listener = stop.listen([state = state_] {
    std::lock_guard lock(state->mutex);
    state->changed.notify_all();
  });
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Read under our lock. For example, with first = 2 the order is stop, deadline, message.
    const bool ready[3] = {Clock::now() >= deadline, state_->messages > 0, stop.has_changed()};
    const int first = static_cast<int>(random() % 3);
    for (int k = 0; k < 3; ++k) {
      const int which = (first + k) % 3;
      if (!ready[which]) continue;
      switch (which) {
        case 0:
          return Wait::TimedOut;
        case 1:
          // Takes only one message; any others stay pending for the next call.
          --state_->messages;
          return Wait::Message;
        default:
          stop.mark_seen();
          return Wait::Stopped;
      }
    }
    // With a max deadline the wait has no timeout, and only a notify ends it; any wakeup just
    // loops back to the checks.
    if (deadline == Clock::time_point::max()) {
      state_->changed.wait(lock);
    } else {
      state_->changed.wait_until(lock, deadline);
    }
  }
}

}  // namespace vi
