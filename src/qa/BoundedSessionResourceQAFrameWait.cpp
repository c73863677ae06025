/*
 * Races a timer against cancel: both call settle, where the first caller takes the completion and
 * the handle under lock_ and later callers find settled_ set. cancelledAtOnce takes the same path
 * with no timer.
 */
#include "qa/BoundedSessionResourceQAFrameWait.hpp"

#include <utility>

namespace roridud {

BoundedSessionResourceQAFrameWait::BoundedSessionResourceQAFrameWait(Executor& executor, Completion completion)
    : executor_(executor), completion_(std::move(completion)) {}

std::shared_ptr<BoundedSessionResourceQAFrameWait> BoundedSessionResourceQAFrameWait::wait(
    Clock& clock, Executor& executor, std::chrono::nanoseconds uptimeDeadline, Completion completion) {
  auto wait = std::make_shared<BoundedSessionResourceQAFrameWait>(executor, std::move(completion));
  // The timer holds the wait weakly: a settled wait is not kept alive by a timer that can no longer matter.
  std::weak_ptr<BoundedSessionResourceQAFrameWait> weak = wait;
  TimerHandle timer = clock.scheduleAt(uptimeDeadline, executor, [weak] {
    if (auto self = weak.lock()) self->settle(Outcome::deadlineReached);
  });
  // An early deadline can settle the wait on another thread before its handle is stored. Then
  // settle found an empty timer_, so the handle is cancelled here instead of being kept in a
  // finished wait.
  bool settledMeanwhile = false;
  {
    std::lock_guard guard(wait->lock_);
    settledMeanwhile = wait->settled_;
    if (!settledMeanwhile) wait->timer_ = timer;
  }
  if (settledMeanwhile) timer.cancel();
  return wait;
}

std::shared_ptr<BoundedSessionResourceQAFrameWait> BoundedSessionResourceQAFrameWait::cancelledAtOnce(
    Executor& executor, Completion completion) {
  auto wait = std::make_shared<BoundedSessionResourceQAFrameWait>(executor, std::move(completion));
  wait->cancel();
  return wait;
}

void BoundedSessionResourceQAFrameWait::settle(Outcome outcome) {
  Completion completion;
  TimerHandle timer;
  {
    std::lock_guard guard(lock_);
    if (settled_) return;
    settled_ = true;
    // Moved out under the lock so that both can be used after it is released.
    completion = std::move(completion_);
    timer = std::move(timer_);
  }
  timer.cancel();
  if (!completion) return;
  if (outcome == Outcome::deadlineReached) {
    // Already on the executor: the timer posted this settlement there.
    completion(outcome);
    return;
  }
  executor_.post([completion = std::move(completion), outcome]() mutable { completion(outcome); });
}

}  // namespace roridud
