#pragma once

#include <chrono>

#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/TimerHandle.hpp"

namespace roridud {

class Clock;

// A timer an object owns as a member: one-shot or repeating, against a Clock's uptime, running its job on the
// owner's executor. Destroying it (with its owner) cancels it, so the job may capture `this` of the owner; a
// restart or stop() also drops a run that was already due but had not started. For a timer shared between
// owners, or one that must outlive its scheduler, use Clock::scheduleAfter and a TimerHandle.
//
//   Timer negotiation_{clock, main};
//   negotiation_.start(5s, [this] { fail("negotiation timed out"); });
//
// Threading: lives on `executor`'s sequence (start, stop, destruction and the job all happen there); `clock`
// and `executor` must outlive it.
class Timer {
 public:
  Timer(Clock& clock, Executor& executor) : clock_(clock), executor_(executor) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Runs `job` once, `delay` from now. Replaces whatever the timer was doing.
  void start(std::chrono::nanoseconds delay, Job job);
  // Runs `job` every `interval`, the first time one interval from now; throws Error<AsyncError>(invalidInterval)
  // for a non-positive interval. Replaces whatever the timer was doing.
  void startRepeating(std::chrono::nanoseconds interval, Job job);
  void stop();

  // A one-shot timer runs until its job starts; a repeating one until stopped.
  [[nodiscard]] bool isRunning() const;

 private:
  Clock& clock_;
  Executor& executor_;
  TimerHandle handle_;
  bool pending_ = false;  // started, and its job has not started yet (one-shot) or not stopped (repeating)
  [[no_unique_address]] SequenceChecker sequence_;
};

}  // namespace roridud
