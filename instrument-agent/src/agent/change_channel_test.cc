/*
 * Tests the change channel: the count shared by copied senders, wakeups from another thread, a
 * stop value or the stop sender going, a closed channel that still times out or stops, sends after
 * the receiver is gone, and the random choice when two conditions are ready.
 */
#include "agent/change_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testing/eventually.h"

namespace vi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Called anew in each test. An hour away, so a wait that returns was ended by something else.
const auto kFar = [] { return Clock::now() + 1h; };

TEST(ChangeChannel, MessagesAreCountedAndDrained) {
  auto [sender, receiver] = make_change_channel();
  auto [stop_sender, stop] = make_flag();
  ChangeSender copy = sender;
  // Alternates between the two senders, 10 sends each, into one shared count.
  for (int i = 0; i < 20; ++i) (i % 2 ? sender : copy).send();
  EXPECT_EQ(receiver.pending(), 20u);
  EXPECT_EQ(receiver.wait(stop, kFar()), ChangeReceiver::Wait::Message);
  // The wait took 1 of the 20 messages, so 19 remain.
  EXPECT_EQ(receiver.drain(), 19u);
  EXPECT_EQ(receiver.pending(), 0u);
  // With no messages and the stop unchanged, only the 1 ms deadline can end the wait.
  EXPECT_EQ(receiver.wait(stop, Clock::now() + 1ms), ChangeReceiver::Wait::TimedOut);
}

TEST(ChangeChannel, AMessageFromAnotherThreadEndsTheWait) {
  auto [sender, receiver] = make_change_channel();
  auto [stop_sender, stop] = make_flag();
  // The thread's copy is a counted sender. Whether it sends before or during the wait, the count
  // makes the wait return Message.
  std::jthread notifier([s = sender] { s.send(); });
  EXPECT_EQ(receiver.wait(stop, kFar()), ChangeReceiver::Wait::Message);
}

TEST(ChangeChannel, AStopEndsTheWaitAtOnce) {
  auto [sender, receiver] = make_change_channel();
  auto [stop_sender, stop] = make_flag();
  std::jthread stopper([&stop_sender] { stop_sender.send(true); });
  // A max deadline leaves the stop as the only way out.
  EXPECT_EQ(receiver.wait(stop, Clock::time_point::max()), ChangeReceiver::Wait::Stopped);
  EXPECT_FALSE(stop.has_changed()) << "the change counts as seen";
}

TEST(ChangeChannel, TheStopFlagsSenderGoingEndsTheWait) {
  auto [sender, receiver] = make_change_channel();
  auto flag = make_flag();
  FlagReceiver stop = std::move(flag.second);
  // The sender is moved into a local, which is destroyed inside the thread; that counts as a
  // change of the flag.
  std::jthread dropper([s = std::move(flag.first)]() mutable { FlagSender gone = std::move(s); });
  EXPECT_EQ(receiver.wait(stop, Clock::time_point::max()), ChangeReceiver::Wait::Stopped);
}

TEST(ChangeChannel, AClosedChannelStillWaitsForTheStopOrTheTime) {
  auto channel = make_change_channel();
  ChangeReceiver receiver = std::move(channel.second);
  { ChangeSender gone = std::move(channel.first); }
  EXPECT_TRUE(receiver.closed());
  auto [stop_sender, stop] = make_flag();
  // With no senders left, the wait still ends only by time or stop; there is no separate closed
  // result.
  EXPECT_EQ(receiver.wait(stop, Clock::now() + 1ms), ChangeReceiver::Wait::TimedOut);
  stop_sender.send(true);
  EXPECT_EQ(receiver.wait(stop, kFar()), ChangeReceiver::Wait::Stopped);
}

// Watchers go on sending after the scan task has gone: every send must return
// at once, on the watcher's own thread, however many there are.
TEST(ChangeChannel, SendingAfterTheReceiverIsGoneIsDroppedWithoutBlocking) {
  auto channel = make_change_channel();
  { ChangeReceiver gone = std::move(channel.second); }
  auto sent = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher([s = channel.first, sent] {
    // All 10000 sends come after the receiver is gone.
    for (int i = 0; i < 10000; ++i) s.send();
    *sent = true;
  });
  const bool returned = testing::eventually([&] { return sent->load(); });
  // A watcher stuck in send() is left behind rather than hanging the test.
  returned ? watcher.join() : watcher.detach();
  EXPECT_TRUE(returned) << "send() blocked once the receiver was gone";
}

TEST(ChangeChannel, WhenBothAreReadyEitherMayBeAnswered) {
  auto [sender, receiver] = make_change_channel();
  auto [stop_sender, stop] = make_flag();
  int messages = 0;
  int stops = 0;
  for (int i = 0; i < 300; ++i) {
    sender.send();
    // Sending false still counts as a change for the wait.
    stop_sender.send(false);
    (receiver.wait(stop, kFar()) == ChangeReceiver::Wait::Message ? messages : stops)++;
    // Clearing both makes every round start with exactly one message and one unseen change.
    receiver.drain();
    stop.mark_seen();
  }
  // The deadline is never ready, so a start at 0 or 1 answers Message and a start at 2 answers
  // Stopped: 2/3 against 1/3 over 300 rounds.
  EXPECT_GT(messages, 0);
  EXPECT_GT(stops, 0);
}

}  // namespace
}  // namespace vi
