#pragma once

#include <chrono>
#include <memory>

#include "base/Date.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Executor.hpp"
#include "base/async/TimerHandle.hpp"

namespace roridud {

// The only source of time. Nothing else reads a system clock, so tests drive time with ManualClock.
//
// Three readings:
//  - wallNow(): calendar time, may jump (user changes it, NTP);
//  - uptime(): monotonic, stops while the machine sleeps (CLOCK_MONOTONIC);
//  - continuous(): monotonic, keeps counting through sleep (CLOCK_BOOTTIME).
// Timers are scheduled against uptime(): a timeout does not expire because the lid was closed.
//
// Timers post their job to the given executor when due; the executor must stay alive until the timer is
// cancelled or has fired for the last time.
//
// Threading: every method is safe from any thread.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  [[nodiscard]] virtual Date wallNow() const = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds uptime() const = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds continuous() const = 0;

  // One-shot: posts `job` to `executor` once uptime() reaches uptime() + delay (a non-positive delay: at the
  // clock's next turn).
  [[nodiscard]] TimerHandle scheduleAfter(std::chrono::nanoseconds delay, Executor& executor, Job job);
  // One-shot at an absolute uptime deadline.
  [[nodiscard]] TimerHandle scheduleAt(std::chrono::nanoseconds uptimeDeadline, Executor& executor, Job job);
  // Repeating: first after one interval, then every interval. Ticks missed because the clock's thread fell
  // behind are coalesced into one. Throws Error<AsyncError>(invalidInterval) for a non-positive interval.
  [[nodiscard]] TimerHandle scheduleRepeating(std::chrono::nanoseconds interval, Executor& executor, Job job);

 protected:
  // Queues a timer; the implementation calls TimerState::fire when its deadline is reached.
  virtual void arm(std::shared_ptr<detail::TimerState> timer) = 0;
};

}  // namespace roridud
