/*
 * Keeps timers in a map ordered by deadline, then push order; each timer also stores its key, so
 * remove() finds it without a scan.
 */
#include "base/async/TimerQueue.hpp"

namespace roridud::detail {

void TimerQueue::push(std::shared_ptr<TimerState> timer) {
  // Two timers due at 5s, pushed first into a new queue, get (5s, 0) and (5s, 1) and pop in that
  // order.
  timer->queueKey = std::make_pair(timer->deadline(), sequence_++);
  const auto key = timer->queueKey;
  timers_.emplace(key, std::move(timer));
}

std::optional<std::chrono::nanoseconds> TimerQueue::nextDeadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::shared_ptr<TimerState> TimerQueue::popDue(std::chrono::nanoseconds now) {
  if (timers_.empty() || timers_.begin()->first.first > now) return nullptr;
  auto timer = std::move(timers_.begin()->second);
  timers_.erase(timers_.begin());
  return timer;
}

std::shared_ptr<TimerState> TimerQueue::remove(const TimerState& timer) {
  const auto found = timers_.find(timer.queueKey);
  // A timer never pushed still has the key (0, 0), which another timer may hold, hence the pointer
  // comparison.
  if (found == timers_.end() || found->second.get() != &timer) return nullptr;
  auto removed = std::move(found->second);
  timers_.erase(found);
  return removed;
}

void TimerQueue::pruneCancelled() {
  std::erase_if(timers_, [](const auto& entry) { return !entry.second->isActive(); });
}

}  // namespace roridud::detail
