#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/async/Executor.hpp"
#include "base/async/TimerHandle.hpp"

namespace roridud {

// The application's main executor: the Qt event loop of the main thread behind the plain Executor interface, so
// that the coordinator and the features it drives never see Qt (tests give them a ManualExecutor instead).
//
// post() is safe from any thread and wakes the loop at most once per batch of jobs. Timers run on the loop
// itself, without a timer thread; they may be scheduled from any thread. Jobs and timers still pending when the
// executor is destroyed are dropped.
//
// Threading: constructed, run and destroyed on the thread that owns the QCoreApplication, which must exist
// first and outlive it; post(), the timer calls and TimerHandle::cancel() from any thread.
class MainExecutor final : public Executor {
 public:
  MainExecutor();
  ~MainExecutor() override;

  void post(Job job) override;
  // True on the loop's thread, inside or outside one of its jobs: Qt's own callbacks run there too.
  [[nodiscard]] bool isCurrent() const override;

  // Runs `job` on the loop once after `delay` (a non-positive delay: at the loop's next turn).
  [[nodiscard]] TimerHandle scheduleAfter(std::chrono::nanoseconds delay, Job job);
  // Runs `job` on the loop every `interval`, the first time after one interval. Throws
  // Error<AsyncError>(invalidInterval) for a non-positive interval.
  [[nodiscard]] TimerHandle scheduleRepeating(std::chrono::nanoseconds interval, Job job);

  // Called on the loop after every job and timer run with how long it held the loop; none by default. For
  // measuring how long the loop is kept from input (a benchmark of key presses, say).
  using StepObserver = std::function<void(std::chrono::nanoseconds)>;
  void setStepObserver(StepObserver observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
