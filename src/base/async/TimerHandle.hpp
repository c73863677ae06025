#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/Executor.hpp"

namespace roridud {

namespace detail {

class TimerState;

// A clock's queue as its timers reach it: a cancelled timer leaves the queue at once, and with it what the queue
// held of it, instead of staying there until its deadline.
class TimerDisarm {
 public:
  virtual void disarm(const TimerState& timer) = 0;

 protected:
  ~TimerDisarm() = default;
};

// One scheduled timer, shared by its handle, the clock's queue and the jobs it posted.
//
// Threading: any thread; `mutex_` guards the job and the flags. Lock order: timer, then executor. This mutex is
// held while the job is posted to the executor, so that once cancel() returns nothing is inside the executor's
// post any more. Clocks never take it while holding their own
// mutex (isActive() reads a flag without locking), so an executor's post may read the clock.
class TimerState : public std::enable_shared_from_this<TimerState> {
 public:
  TimerState(Executor& executor, Job job, std::chrono::nanoseconds deadline, std::chrono::nanoseconds interval);

  [[nodiscard]] std::chrono::nanoseconds deadline() const { return deadline_; }
  [[nodiscard]] bool isActive() const { return active_.load(std::memory_order_acquire); }
  // Also takes the timer out of the queue of the clock that armed it (through `disarmWith`), when that clock is
  // still there.
  void cancel() noexcept;
  // Set by a clock that arms the timer, before the timer's handle is handed out.
  void disarmWith(std::weak_ptr<TimerDisarm> queue);

  // Where the armed clock's queue keeps the timer: read and written only by that queue, under its clock's mutex.
  std::pair<std::chrono::nanoseconds, std::uint64_t> queueKey{};

  // Called by the clock when the deadline is reached (never with the clock's mutex held). Posts the job to the
  // executor unless cancelled; for a repeating timer, moves the deadline on past `now` and returns true so that
  // the clock queues the timer again.
  bool fire(std::chrono::nanoseconds now);

 private:
  void run();

  std::mutex mutex_;
  bool cancelled_ = false;
  bool finished_ = false;
  std::atomic<bool> active_{true};  // !cancelled_ && !finished_, readable without the mutex
  Executor* executor_;
  std::shared_ptr<Job> job_;
  std::weak_ptr<TimerDisarm> queue_;
  // Written by fire() only, which the owning clock serializes; read by the clock under its own mutex.
  std::chrono::nanoseconds deadline_;
  const std::chrono::nanoseconds interval_;  // zero for a one-shot timer
};

}  // namespace detail

// A handle on a scheduled timer. Copies refer to the same timer; dropping every handle does NOT cancel it
// (owners that capture `this` in a timer job cancel in their destructor).
//
// cancel() is idempotent and safe from any thread. Once it returns, the job does not start again and the timer's
// executor is no longer touched; a run that had already started on another thread finishes. The job (and what it
// captured) is released by cancel(), or after the last run of the timer.
// Threading: any thread; the timer's state locks itself.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

  void cancel() const noexcept {
    if (state_) state_->cancel();
  }
  // Not cancelled, and (for a one-shot timer) not yet fired.
  [[nodiscard]] bool isActive() const { return state_ && state_->isActive(); }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace roridud
