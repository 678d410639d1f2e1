// The upload worker's wake-up: one stored permit between the scan task, which
// raises it as soon as a pass has queued a file, and the worker, which waits on it
// when the queue is empty. A raise while nobody waits is kept and ends the
// next wait at once; several raises before a wait count as one. Safe from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/stop_flag.h"

namespace vi {

class UploadWake {
 public:
  enum class Woke { Raised, TimedOut, Stopped };

  void raise();

  // Waits for a raise (consuming the permit), `timeout` passing, or a change
  // of `stop` (any value sent, or its sender gone; the change counts as seen).
  // When a change and a permit are both there, the change wins.
  Woke wait(FlagReceiver& stop, std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace vi
