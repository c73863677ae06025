#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/async/Clock.hpp"
#include "base/async/TimerQueue.hpp"

namespace roridud {

// A clock that moves only when told to, so that a test covers a 300 s limit in microseconds.
//
// advance(d) models time passing while awake: uptime, continuous and wall time all move by d, and the timers that
// fall due are fired one by one in deadline order, uptime() reading each timer's deadline while it is posted.
// Firing means posting the job to the timer's executor; the test then runs that executor (ManualExecutor).
// advanceContinuousOnly(d) models the machine asleep: continuous and wall time move, uptime stands still, so no
// timer fires. setWall() jumps the calendar only.
// Threading: any thread; one std::mutex guards the readings and the timers, and is never held while a timer posts.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date wall = Date{}, std::chrono::nanoseconds uptime = std::chrono::seconds(1000),
                       std::chrono::nanoseconds continuous = std::chrono::seconds(1000));

  [[nodiscard]] Date wallNow() const override;
  [[nodiscard]] std::chrono::nanoseconds uptime() const override;
  [[nodiscard]] std::chrono::nanoseconds continuous() const override;

  void setWall(Date wall);
  void advance(std::chrono::nanoseconds duration);
  void advanceContinuousOnly(std::chrono::nanoseconds duration);

  // Timers queued and not yet fired for the last time (cancelled ones excluded).
  [[nodiscard]] std::size_t pendingTimerCount() const;

 protected:
  void arm(std::shared_ptr<detail::TimerState> timer) override;

 private:
  mutable std::mutex mutex_;
  Date wall_;
  std::chrono::nanoseconds uptime_;
  std::chrono::nanoseconds continuous_;
  mutable detail::TimerQueue timers_;
};

}  // namespace roridud
