#include "base/async/WaitScope.hpp"

namespace roridud {

std::uint64_t WaitScope::enter(std::coroutine_handle<> waiter, UniqueFunction<void()> onStop) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const std::uint64_t id = ++lastWait_;
  waiting_.emplace(id, Waiting{waiter, std::move(onStop)});
  return id;
}

void WaitScope::leave(std::uint64_t id) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  waiting_.erase(id);
}

void WaitScope::resume(std::uint64_t id) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return;
  const std::coroutine_handle<> waiter = found->second.waiter;
  waiting_.erase(found);
  waiter.resume();
}

void WaitScope::stop() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  stopped_ = true;
  // A resumed coroutine may end or leave other waits on its way: take them one at a time.
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    Waiting waiting = std::move(first->second);
    waiting_.erase(first);
    if (waiting.onStop) waiting.onStop();
    waiting.waiter.resume();
  }
}

}  // namespace roridud
