#pragma once

#include <memory>

#include "base/async/Clock.hpp"

namespace roridud {

// The real clock: CLOCK_REALTIME, CLOCK_MONOTONIC and CLOCK_BOOTTIME, with one thread that fires timers.
// Timers still pending when the clock is destroyed are dropped.
// Threading: any thread; one std::mutex guards the timers and is never held while a timer posts its job.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;

  // The process-wide instance (one timer thread for the whole application), created on first use.
  static SystemClock& shared();

  [[nodiscard]] Date wallNow() const override;
  [[nodiscard]] std::chrono::nanoseconds uptime() const override;
  [[nodiscard]] std::chrono::nanoseconds continuous() const override;

 protected:
  void arm(std::shared_ptr<detail::TimerState> timer) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
