#include "base/async/Timer.hpp"

#include <utility>

#include "base/async/Clock.hpp"

namespace roridud {

Timer::~Timer() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  handle_.cancel();
}

void Timer::start(std::chrono::nanoseconds delay, Job job) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  handle_.cancel();
  pending_ = true;
  // The wrapper touches `this` only before the job runs: the job may destroy the timer (and its owner).
  handle_ = clock_.scheduleAfter(delay, executor_, [this, job = std::move(job)]() mutable {
    pending_ = false;
    job();
  });
}

void Timer::startRepeating(std::chrono::nanoseconds interval, Job job) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  handle_.cancel();
  pending_ = false;
  handle_ = clock_.scheduleRepeating(interval, executor_, std::move(job));
  pending_ = true;
}

void Timer::stop() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  handle_.cancel();
  handle_ = {};
  pending_ = false;
}

bool Timer::isRunning() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return pending_;
}

}  // namespace roridud
