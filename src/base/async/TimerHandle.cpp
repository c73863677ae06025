#include "base/async/TimerHandle.hpp"

#include <utility>

namespace roridud::detail {

TimerState::TimerState(Executor& executor, Job job, std::chrono::nanoseconds deadline,
                       std::chrono::nanoseconds interval)
    : executor_(&executor), job_(std::make_shared<Job>(std::move(job))), deadline_(deadline), interval_(interval) {}

void TimerState::cancel() noexcept {
  std::shared_ptr<Job> released;
  std::weak_ptr<TimerDisarm> queue;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    active_.store(false, std::memory_order_release);
    released = std::move(job_);
    queue = std::move(queue_);
  }
  // Outside this timer's lock: the clock takes its own mutex, and never this one while holding it.
  if (const auto owner = queue.lock()) owner->disarm(*this);
  // `released` (and what the job captured) is freed here, outside the lock, unless a run still holds it.
}

void TimerState::disarmWith(std::weak_ptr<TimerDisarm> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

bool TimerState::fire(std::chrono::nanoseconds now) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || finished_) return false;
  executor_->post([self = shared_from_this()] { self->run(); });
  if (interval_ <= std::chrono::nanoseconds::zero()) {
    finished_ = true;
    active_.store(false, std::memory_order_release);
    return false;
  }
  // Fixed rate; ticks the clock's thread missed are coalesced into the next one.
  deadline_ += interval_;
  if (deadline_ <= now) deadline_ += ((now - deadline_) / interval_ + 1) * interval_;
  return true;
}

void TimerState::run() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    job = job_;
    // A one-shot timer's job runs once: drop the timer's hold so that its captures go when the run ends.
    if (interval_ <= std::chrono::nanoseconds::zero()) job_.reset();
  }
  (*job)();
}

}  // namespace roridud::detail
