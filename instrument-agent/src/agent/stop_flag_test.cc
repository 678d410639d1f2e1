/*
 * Exercises the stop flag's sender and receivers, sleep_or_shutdown, the duration helpers and
 * UploadWake, each test on a fresh pair from make_flag. The tests check how a wait ends: at once
 * on a value already sent, with false when the duration passes, and with true when a value arrives
 * or the sender is released. Waits that must end early use an hour-long timeout, so a test that
 * finishes ended its wait some other way. The cross-thread tests keep sending until the waiter's
 * future is ready, so they pass whenever the waiter started.
 */
#include "agent/stop_flag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "agent/upload_wake.h"

namespace vi {
namespace {

using namespace std::chrono_literals;
// An hour, so any wait given kLong that returns in a finishing test was ended by a send, a raise
// or a released sender.
constexpr auto kLong = std::chrono::hours(1);

TEST(SleepOrShutdown, FlagAlreadyTrueReturnsAtOnce) {
  auto [tx, rx] = make_flag();
  ASSERT_TRUE(tx.send(true));
  EXPECT_TRUE(sleep_or_shutdown(rx, kLong));
  // Even a zero duration reports the flag already set, so the sent value is looked at before the
  // duration.
  EXPECT_TRUE(sleep_or_shutdown(rx, 0ns));
}

TEST(SleepOrShutdown, DurationPassingGivesFalse) {
  auto [tx, rx] = make_flag();
  // With nothing sent and the sender alive, a zero or a 5 ms wait ends with false.
  EXPECT_FALSE(sleep_or_shutdown(rx, 0ns));
  EXPECT_FALSE(sleep_or_shutdown(rx, 5ms));
}

TEST(SleepOrShutdown, SenderReleasedEndsTheWaitWithTrue) {
  auto [tx, rx] = make_flag();
  std::optional<FlagSender> sender(std::move(tx));
  // Releasing the sender on another thread ends the hour-long wait with true while value() stays
  // false, because nothing was ever sent.
  std::jthread releaser([&] { sender.reset(); });
  EXPECT_TRUE(sleep_or_shutdown(rx, kLong));
  EXPECT_FALSE(rx.value());
}

TEST(SleepOrShutdown, ValueSentWhileWaitingEndsTheWait) {
  auto [tx, rx] = make_flag();
  auto result = std::async(std::launch::async, [&rx] { return sleep_or_shutdown(rx, kLong); });
  // Keep sending until the waiter has returned, whenever it started waiting.
  while (result.wait_for(1ms) != std::future_status::ready) tx.send(false);
  // Only false is ever sent, yet the waiter returns true: any sent value ends the wait, not only
  // true.
  EXPECT_TRUE(result.get());
}

TEST(SaturatingSeconds, LongestDurationInsteadOfAnOverflow) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  EXPECT_EQ(saturating_seconds(0), 0ns);
  EXPECT_EQ(saturating_seconds(60), 60s);
  // nanoseconds::max is 9,223,372,036,854,775,807 ns, just over 9,223,372,036 s, so that count
  // still fits and one second more saturates.
  EXPECT_EQ(saturating_seconds(9'223'372'036), 9'223'372'036s);
  EXPECT_EQ(saturating_seconds(9'223'372'037), kMax);
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()), kMax);
  // A second argument is the unit: 30 × 1 ms gives 30 ms, while 2^62 × 3 ns is past the 64-bit
  // range and gives the longest duration.
  EXPECT_EQ(saturating_seconds(30, 1ms), 30ms);
  EXPECT_EQ(saturating_seconds(std::uint64_t{1} << 62, 3ns), kMax);
  // The longest duration maps to the clock's latest time point rather than overflowing;
  // UploadWake::wait treats that deadline as no deadline.
  EXPECT_EQ(deadline_after(kMax), std::chrono::steady_clock::time_point::max());
}

TEST(SleepOrShutdown, LongestDurationStillEndsOnAStop) {
  auto [tx, rx] = make_flag();
  auto result = std::async(std::launch::async, [&rx] {
    // The waiter gets the longest duration, so only the sent value can end this wait within the
    // test.
    return sleep_or_shutdown(rx, saturating_seconds(std::numeric_limits<std::uint64_t>::max()));
  });
  while (result.wait_for(1ms) != std::future_status::ready) tx.send(true);
  EXPECT_TRUE(result.get());
}

// The receiver other is subscribed from the sender, and its view of changes is kept apart from
// that of rx.
TEST(Flag, ChangeWaitCountsEachSendOnceAndSeesTheLatestValue) {
  auto [tx, rx] = make_flag();
  FlagReceiver other = tx.subscribe();
  // A receiver starts with no unseen change.
  EXPECT_FALSE(rx.has_changed());
  tx.send(false);
  tx.send(true);
  EXPECT_TRUE(rx.has_changed());
  // The two sends count as one change: this wait reports it and marks it seen, so the next wait
  // times out.
  EXPECT_EQ(rx.wait_changed_for(0ns), FlagReceiver::Wait::Changed);
  EXPECT_EQ(rx.wait_changed_for(1ms), FlagReceiver::Wait::TimedOut);
  EXPECT_TRUE(rx.value());
  // Receivers keep their own view.
  EXPECT_EQ(other.wait_changed_for(0ns), FlagReceiver::Wait::Changed);
}

TEST(Flag, SendWithoutReceiversSendsNothing) {
  std::optional<FlagSender> tx;
  {
    auto pair = make_flag();
    tx.emplace(std::move(pair.first));
    // The receiver made with the sender is still alive inside the block, so one receiver is
    // counted and the send reports delivery.
    EXPECT_EQ(tx->receiver_count(), 1u);
    EXPECT_TRUE(tx->send(false));
  }
  // The block's end destroyed the only receiver, so the count is zero and send returns false.
  EXPECT_EQ(tx->receiver_count(), 0u);
  EXPECT_FALSE(tx->send(true));
}

TEST(UploadWake, RaisesBeforeAWaitCountAsOne) {
  auto [tx, rx] = make_flag();
  UploadWake wake;
  wake.raise();
  wake.raise();
  wake.raise();
  // Each raise sets the same permit_ flag, so one wait takes it and the next times out after 2 ms.
  EXPECT_EQ(wake.wait(rx, kLong), UploadWake::Woke::Raised);
  EXPECT_EQ(wake.wait(rx, 2ms), UploadWake::Woke::TimedOut);
}

TEST(UploadWake, RaiseFromAnotherThreadEndsTheWait) {
  auto [tx, rx] = make_flag();
  UploadWake wake;
  // The raise may come before or during wait; permit_ is set under the mutex and checked in wait's
  // loop before every block on cv_.
  std::jthread raiser([&] { wake.raise(); });
  EXPECT_EQ(wake.wait(rx, kLong), UploadWake::Woke::Raised);
}

TEST(UploadWake, StopChangeOrSenderGoneEndsTheWait) {
  {
    auto [tx, rx] = make_flag();
    UploadWake wake;
    std::jthread stopper([&tx] { tx.send(true); });
    // The send reaches wait through the listener it registers on stop, which notifies cv_; the
    // loop then sees has_changed and returns Stopped.
    EXPECT_EQ(wake.wait(rx, kLong), UploadWake::Woke::Stopped);
  }
  {
    auto [tx, rx] = make_flag();
    std::optional<FlagSender> sender(std::move(tx));
    UploadWake wake;
    std::jthread releaser([&] { sender.reset(); });
    // Releasing the sender also counts as a change, so this wait ends Stopped too.
    EXPECT_EQ(wake.wait(rx, kLong), UploadWake::Woke::Stopped);
  }
}

TEST(UploadWake, StopWinsOverAPendingPermit) {
  auto [tx, rx] = make_flag();
  UploadWake wake;
  wake.raise();
  tx.send(true);
  // wait checks has_changed before permit_, so the stop wins and permit_ stays set; mark_seen
  // clears the change, leaving only the permit for the next wait.
  EXPECT_EQ(wake.wait(rx, kLong), UploadWake::Woke::Stopped);
  // The permit is still there for a later wait.
  EXPECT_EQ(wake.wait(rx, kLong), UploadWake::Woke::Raised);
}

}  // namespace
}  // namespace vi
