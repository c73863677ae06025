#include "base/async/SequenceChecker.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/async/Executor.hpp"

namespace roridud {

#if defined(RORIDUD_SEQUENCE_CHECKS)

bool SequenceChecker::calledOnValidSequence() const {
  std::lock_guard lock(mutex_);
  const Executor* running = Executor::current();
  const std::thread::id self = std::this_thread::get_id();
  if (executor_ == nullptr && thread_ == std::thread::id()) {
    executor_ = running;
    thread_ = self;
    return true;
  }
  // Bound outside any job: that thread, whatever it runs.
  if (executor_ == nullptr) return thread_ == self;
  if (executor_ == running) return true;
  // Outside any job, the thread the checker was bound on: a test driving a manual executor from its own thread,
  // or the thread that built the object destroying it after its loop.
  return running == nullptr && thread_ == self;
}

void SequenceChecker::detach() {
  std::lock_guard lock(mutex_);
  executor_ = nullptr;
  thread_ = std::thread::id();
}

#endif

namespace detail {

void sequenceCheckFailed(const char* file, int line) {
  std::fprintf(stderr, "%s:%d: touched off its sequence\n", file, line);
  std::abort();
}

}  // namespace detail

}  // namespace roridud
