#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/TimerHandle.hpp"

namespace roridud::detail {

// Deadline-ordered timers, first in first out among equal deadlines.
// Threading: not synchronized; the owning clock guards it with its own mutex.
class TimerQueue {
 public:
  void push(std::shared_ptr<TimerState> timer);
  [[nodiscard]] std::optional<std::chrono::nanoseconds> nextDeadline() const;
  // The earliest timer whose deadline is at or before `now`, removed from the queue; null when none is due.
  [[nodiscard]] std::shared_ptr<TimerState> popDue(std::chrono::nanoseconds now);
  // Drops cancelled timers so that a long-lived clock does not accumulate them.
  void pruneCancelled();
  // Takes `timer` out of the queue; null when it is not queued (fired, or never armed here).
  std::shared_ptr<TimerState> remove(const TimerState& timer);
  void clear() { timers_.clear(); }
  [[nodiscard]] std::size_t size() const { return timers_.size(); }

 private:
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, std::shared_ptr<TimerState>> timers_;
  std::uint64_t sequence_ = 0;
};

}  // namespace roridud::detail
