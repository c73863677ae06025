#pragma once

#include "base/async/UniqueFunction.hpp"

namespace roridud {

using Job = UniqueFunction<void()>;

// Somewhere to run jobs: a serial queue, a test's manual executor, or (in the application) the main event loop.
//
// post() is safe from any thread and never runs the job inline, so a caller holding its own state in the middle
// of an update is never re-entered. A job must not throw; an escaping exception ends the process.
//
// Lifetime: an executor must outlive everything that may still post to it (timers scheduled on it, tasks bound to
// it, promises awaited on it). Jobs still pending when an executor is destroyed are either run or dropped, as the
// executor documents; a dropped job that would have resumed a coroutine leaves that coroutine's frame unfreed, so
// stop such work (cancel it) before destroying its executor.
//
// Threading (a rule for every class with state in src/): its comment says, on a line starting "Threading:",
// which executor or sequence owns it (its members are called there only; guard it with a SequenceChecker) or
// which lock guards it (a plain std::mutex, never recursive, with the lock order when there are two).
class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor() = default;

  virtual void post(Job job) = 0;

  // True while the calling thread is running one of this executor's jobs. Objects that belong to an executor
  // assert it before touching their state.
  [[nodiscard]] virtual bool isCurrent() const;

  // The executor whose job (or sync body) the calling thread is running; null outside any.
  [[nodiscard]] static const Executor* current();

 protected:
  // Marks `executor` as the one running on this thread for the scope's duration (nesting restores the outer one).
  class RunScope {
   public:
    explicit RunScope(const Executor& executor);
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ~RunScope();

   private:
    const Executor* previous_;
  };
};

}  // namespace roridud
