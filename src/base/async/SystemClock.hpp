#pragma once

#include <memory>

#include "base/async/Clock.hpp"

namespace roridud {

// The real clock: CLOCK_REALTIME, CLOCK_MONOTONIC and CLOCK_BOOTTIME, with one thread that fires timers.
// A cancelled timer leaves the queue at once: a long deadline that is cancelled early (a handshake's or a request's
// bound) holds nothing past its cancellation. Timers still pending when the clock is destroyed are dropped.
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
  // Shared with the timers it armed, which reach it only while it lives.
  std::shared_ptr<Impl> impl_;
};

}  // namespace roridud
