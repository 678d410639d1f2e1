// A watched boolean between one sender and any number of receivers, the
// primitive under the per-life stop flag and the shutdown signal.
//
// A receiver reads the current value at any time and can wait for the next
// change: the wait completes when a value was sent since the receiver's last
// completed wait (or since it was made), and reports the sender being gone.
// Both sides are safe to use from any thread; one receiver belongs to one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vi {

namespace flag_detail {
struct State;
}

class FlagReceiver;

class FlagSender {
 public:
  FlagSender(FlagSender&&) noexcept = default;
  FlagSender& operator=(FlagSender&&) noexcept;
  FlagSender(const FlagSender&) = delete;
  FlagSender& operator=(const FlagSender&) = delete;
  // Releasing the sender ends every receiver's wait.
  ~FlagSender();

  // Sends `value` when at least one receiver exists; returns whether it did.
  bool send(bool value);
  // A new receiver that has seen the current value.
  FlagReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<FlagSender, FlagReceiver> make_flag(bool initial);
  explicit FlagSender(std::shared_ptr<flag_detail::State> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<flag_detail::State> state_;
};

class FlagReceiver {
 public:
  enum class Wait { Changed, SenderGone, TimedOut };

  // A copy has seen what this receiver has seen.
  FlagReceiver(const FlagReceiver& other);
  FlagReceiver& operator=(const FlagReceiver& other);
  FlagReceiver(FlagReceiver&& other) noexcept;
  FlagReceiver& operator=(FlagReceiver&& other) noexcept;
  ~FlagReceiver();

  // The current value; reading consumes nothing.
  bool value() const;
  // True when a change wait would complete at once (a value was sent since
  // the last completed wait, or the sender is gone).
  bool has_changed() const;
  // Waits for a change until `deadline`. Changed and SenderGone complete the
  // wait (what was sent counts as seen); TimedOut does not.
  Wait wait_changed_until(std::chrono::steady_clock::time_point deadline);
  Wait wait_changed_for(std::chrono::nanoseconds timeout);

  // Calls `listener` (under the flag's own lock, so it must not touch this
  // flag) after every send and when the sender goes; for waits that watch the
  // flag beside something else. Unsubscribed when the handle is destroyed.
  class Listener {
   public:
    Listener(Listener&&) = delete;
    ~Listener();

   private:
    friend class FlagReceiver;
    Listener(std::shared_ptr<flag_detail::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<flag_detail::State> state_;
    std::uint64_t id_;
  };
  std::unique_ptr<Listener> listen(std::function<void()> listener) const;

  // Marks everything sent so far as seen.
  void mark_seen();

 private:
  friend class FlagSender;
  friend std::pair<FlagSender, FlagReceiver> make_flag(bool initial);
  FlagReceiver(std::shared_ptr<flag_detail::State> state, std::uint64_t seen);
  std::shared_ptr<flag_detail::State> state_;
  std::uint64_t seen_;
};

// A new flag holding `initial`, with its sender and a first receiver.
std::pair<FlagSender, FlagReceiver> make_flag(bool initial = false);

// The deadline `timeout` from now; a timeout too long for the clock waits
// as long as the clock can express.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout);

// `secs` whole seconds (from the settings or the server, without an upper
// bound) as a duration, each second `second` long (tests shorten it). A
// product beyond what nanoseconds hold gives the longest duration, which
// deadline_after turns into an endless wait.
std::chrono::nanoseconds saturating_seconds(std::uint64_t secs,
                                            std::chrono::nanoseconds second = std::chrono::seconds(1));

// The stop-aware sleep of the agent's tasks: true at once when the flag reads
// true; otherwise waits for `duration` or a change of the flag. A change (any
// value sent, or the sender gone) gives true; the duration passing gives the
// flag's value at that moment. Never fails.
bool sleep_or_shutdown(FlagReceiver& stop, std::chrono::nanoseconds duration);

}  // namespace vi
