#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/UniqueFunction.hpp"

namespace roridud {

// The resource campaign's frame clock: one wait until an absolute deadline on the monotonic uptime clock, settled
// exactly once, by the deadline or by a cancellation, whichever comes first. The clock's one-shot timer (a timed
// wait on CLOCK_MONOTONIC in the program, no coalescing of deadlines) posts the settlement to the waiter's
// executor, so the completion always runs there and never inside `cancel`.
// Threading: `wait` and `cancel` from any thread; `lock_` guards the completion, the timer and the flag, and is
// never held while the timer is cancelled or a job is posted.
class BoundedSessionResourceQAFrameWait : public std::enable_shared_from_this<BoundedSessionResourceQAFrameWait> {
 public:
  enum class Outcome { deadlineReached, cancelled };
  using Completion = UniqueFunction<void(Outcome)>;

  // `completion` runs once on `executor`: after the deadline (at the clock's next turn for one already past), or
  // after `cancel`. `clock` and `executor` must outlive the wait.
  [[nodiscard]] static std::shared_ptr<BoundedSessionResourceQAFrameWait> wait(
      Clock& clock, Executor& executor, std::chrono::nanoseconds uptimeDeadline, Completion completion);
  // A wait already cancelled: its completion is posted at once with `cancelled`.
  [[nodiscard]] static std::shared_ptr<BoundedSessionResourceQAFrameWait> cancelledAtOnce(Executor& executor,
                                                                                        Completion completion);

  BoundedSessionResourceQAFrameWait(Executor& executor, Completion completion);
  BoundedSessionResourceQAFrameWait(const BoundedSessionResourceQAFrameWait&) = delete;
  BoundedSessionResourceQAFrameWait& operator=(const BoundedSessionResourceQAFrameWait&) = delete;

  void cancel() { settle(Outcome::cancelled); }

 private:
  void settle(Outcome outcome);

  Executor& executor_;
  std::mutex lock_;
  Completion completion_;
  TimerHandle timer_;
  bool settled_ = false;
};

}  // namespace roridud
