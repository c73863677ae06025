#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/AsyncError.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Outcome.hpp"
#include "base/async/SystemClock.hpp"

namespace roridud {

// A named executor with its own thread that runs its jobs one at a time, in posting order.
//
// sync() runs its body on the CALLER's thread, in the queue's order: the caller waits until every job posted
// before it has run and nothing of the queue is running, then holds the queue while the body runs (no job of the
// queue runs meanwhile, and jobs posted meanwhile, from any thread or from the body itself, wait behind it), then
// lets the queue's thread carry on. A sync towards an idle queue therefore costs no thread hand-off at all.
// While the body runs, isCurrent() is true on the calling thread (an inner sync to another queue marks that one
// for its own duration, then restores this one).
//
// Threading: post() and sync() from any thread; one std::mutex guards the pending entries, the holder and the
// stopping flag. It is never held while a job or a sync body runs, and never taken recursively. Every condition
// variable is signalled with the mutex held: a sync caller may return (destroying its own one) as soon as it sees
// its turn, and whoever receives a job's result may destroy the queue as soon as the job has run. The holder (the thread running a job or a sync body, or
// none) is what sync checks for re-entry, so a nested sync is refused at any depth, even through another queue.
//
// Destruction drains: every job posted before the destructor began, and every job those jobs post while the
// queue drains, runs before the thread is joined. Delayed jobs (postAfter) not yet due are cancelled and dropped.
// A queue must not be destroyed from its own thread (that would join itself; the process aborts).
class SerialQueue final : public Executor {
 public:
  // `name` labels the thread (first 15 bytes, as Linux allows); `clock` runs postAfter's timers and must outlive
  // the queue.
  explicit SerialQueue(std::string name, Clock& clock = SystemClock::shared());
  ~SerialQueue() override;

  void post(Job job) override;
  [[nodiscard]] const std::string& name() const { return name_; }

  // Posts `job` once `delay` of the clock's uptime has passed. The handle cancels it.
  TimerHandle postAfter(std::chrono::nanoseconds delay, Job job);

  // Runs `fn` in the queue's order, on the calling thread (see above): returns its result or rethrows its
  // exception. Refuses with Error<AsyncError>(syncReentry) when the calling thread already holds this queue (from
  // one of its jobs, or from a sync body, however deeply nested), where waiting would deadlock. (Two threads each
  // holding one queue and syncing to the other's still deadlock: sync only towards queues that never sync back.)
  template <class F>
  std::invoke_result_t<F&> sync(F&& fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<Outcome<R>> outcome;
    auto body = [&] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          outcome.emplace(Outcome<R>::success());
        } else {
          outcome.emplace(Outcome<R>::success(fn()));
        }
      } catch (...) {
        outcome.emplace(Outcome<R>::failure(std::current_exception()));
      }
    };
    syncRun([](void* context) { (*static_cast<decltype(body)*>(context))(); }, &body);
    return std::move(*outcome).value();
  }

 private:
  // Throws on re-entry; otherwise waits for the queue's turn, runs `body(context)` here and hands the queue back.
  // The body runs before syncRun returns, on this thread, so it is borrowed, not owned: a UniqueFunction here
  // would allocate per call and instantiate its wrapper for every sync lambda in the program.
  void syncRun(void (*body)(void*), void* context);

  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
