// The change channel of one life: an unbounded channel of unit messages from
// the change-notification watchers (any number of senders, on their own
// threads) to the scan task (the one receiver). Messages carry nothing, so
// the channel holds a count: unbounded without growing.
//
// The life keeps a sender of its own until its tasks have ended, so the
// receiver never sees the channel closed while the life runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "agent/stop_flag.h"

namespace vi {

namespace change_detail {
struct State;
}

class ChangeSender {
 public:
  ChangeSender(const ChangeSender& other);
  ChangeSender& operator=(const ChangeSender& other);
  ChangeSender(ChangeSender&& other) noexcept;
  ChangeSender& operator=(ChangeSender&& other) noexcept;
  ~ChangeSender();

  // Adds one message. Never blocks; dropped without a word when the receiver
  // is gone. Safe from any thread.
  void send() const;

 private:
  friend std::pair<ChangeSender, class ChangeReceiver> make_change_channel();
  explicit ChangeSender(std::shared_ptr<change_detail::State> state);
  void release();
  std::shared_ptr<change_detail::State> state_;
};

class ChangeReceiver {
 public:
  enum class Wait { Message, Stopped, TimedOut };

  ChangeReceiver(ChangeReceiver&& other) noexcept;
  ChangeReceiver& operator=(ChangeReceiver&& other) noexcept;
  ChangeReceiver(const ChangeReceiver&) = delete;
  ChangeReceiver& operator=(const ChangeReceiver&) = delete;
  ~ChangeReceiver();

  // Waits for the first of: a message (one is taken), a change of `stop`
  // (any value sent or its sender gone; the change counts as seen), or
  // `deadline`. When several are ready at once, which one is answered is
  // chosen afresh each time, starting the checks at a random one. A channel
  // whose senders are all gone takes no further part: the other two still
  // end the wait.
  Wait wait(FlagReceiver& stop, std::chrono::steady_clock::time_point deadline);

  // Discards every message waiting now, without waiting for more; returns
  // how many there were.
  std::uint64_t drain();

  // The messages waiting now.
  std::uint64_t pending() const;

  // True when every sender is gone (messages may still wait).
  bool closed() const;

 private:
  friend std::pair<ChangeSender, ChangeReceiver> make_change_channel();
  explicit ChangeReceiver(std::shared_ptr<change_detail::State> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<change_detail::State> state_;
};

// A new channel with its first sender and its receiver.
std::pair<ChangeSender, ChangeReceiver> make_change_channel();

}  // namespace vi
