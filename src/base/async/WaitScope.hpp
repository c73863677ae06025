#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Outcome.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Task.hpp"
#include "base/async/UniqueFunction.hpp"
#include "base/async/WeakPtr.hpp"

namespace roridud {

// The coroutines of one owner that are suspended on an effect it started outside (a Future, a Task), resumed only
// by that owner: the effect's outcome reaches the scope through a task of its own, and the scope resumes the
// coroutine. So the owner's stop() can finish every coroutine still waiting, at once and exactly once, with
// Error<AsyncError>(cancelled), and nothing wakes one of them later among what the owner tore down.
//
//   WaitScope waits_{main};
//   WaitScope::Wait<Heard> hearing = waits_.wait(heardOf(observation), [observation] { observation->cancel(); });
//   const Heard heard = co_await hearing;  // or Error<AsyncError>(cancelled), once stopped
//
// A wait is named before it is awaited (the awaited temporary of a co_await is what GCC 12 destroyed twice), and
// lives in the coroutine's frame: a frame destroyed while it waits leaves the scope, and is never resumed. The
// effect is started (a Task) or relayed (a Future) only once its coroutine suspends; its outcome, if it arrives
// after the wait left, after stop() or after the scope is gone, finds nothing to resume. A Future already settled
// when awaited gives its outcome without suspending; otherwise a stopped (or destroyed) scope refuses at once, with
// the wait's stop action and the cancellation, without suspending. The scope's destruction resumes nothing: a
// coroutine still waiting then stays suspended until its owner destroys it, so stop() first.
//
// Threading: lives on `executor`'s sequence; waits are made, awaited, resumed and destroyed there, and stop() is
// called there. The scope itself may be destroyed by the thread that built its owner once that sequence is idle.
class WaitScope {
 public:
  template <class T>
  class Wait;

  explicit WaitScope(Executor& executor) : executor_(executor) {}
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope() = default;

  // A wait for `effect`; `onStop` runs when stop() ends it (or it finds the scope stopped), before the
  // coroutine resumes with the cancellation.
  template <class T>
  [[nodiscard]] Wait<T> wait(Future<T> effect, UniqueFunction<void()> onStop = {}) {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    return Wait<T>(weakFactory_.weakPtr(), std::move(effect), std::move(onStop));
  }
  template <class T>
  [[nodiscard]] Wait<T> wait(Task<T> effect, UniqueFunction<void()> onStop = {}) {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    return Wait<T>(weakFactory_.weakPtr(), std::move(effect), std::move(onStop));
  }

  // Ends every wait: each one's stop action runs, then its coroutine resumes with the cancellation and runs to its
  // next suspension inside this call, one after another. Waits awaited from now on are refused.
  void stop();
  [[nodiscard]] bool isStopped() const {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    return stopped_;
  }
  // Coroutines suspended on a wait of this scope.
  [[nodiscard]] std::size_t waitingCount() const {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    return waiting_.size();
  }

 private:
  struct Waiting {
    std::coroutine_handle<> waiter;
    UniqueFunction<void()> onStop;
  };
  std::uint64_t enter(std::coroutine_handle<> waiter, UniqueFunction<void()> onStop);
  void leave(std::uint64_t id);
  [[nodiscard]] bool isWaiting(std::uint64_t id) const { return waiting_.contains(id); }
  void resume(std::uint64_t id);

  template <class T>
  static Task<T> relay(Future<T> future) {
    co_return co_await std::move(future);
  }

  Executor& executor_;
  std::map<std::uint64_t, Waiting> waiting_;
  std::uint64_t lastWait_ = 0;
  bool stopped_ = false;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<WaitScope> weakFactory_{this};
};

// One coroutine's wait for one effect, made by WaitScope::wait and awaited once, as a named lvalue.
// Threading: the scope's sequence.
template <class T>
class WaitScope::Wait {
 public:
  using ExecutorAware = void;

  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;
  ~Wait() {
    if (!id_) return;
    if (WaitScope* scope = scope_.get()) scope->leave(*id_);
  }

  // What the coroutine awaits; it only points at the wait (the compiler may copy an awaiter).
  struct Awaiter {
    using ExecutorAware = void;
    bool await_ready() const { return wait->ready(); }
    void await_suspend(std::coroutine_handle<> waiter) const { wait->suspend(waiter); }
    T await_resume() const { return wait->resumed(); }
    Wait* wait;
  };
  [[nodiscard]] Awaiter operator co_await() & { return Awaiter{this}; }
  void operator co_await() && = delete;

 private:
  friend class WaitScope;
  Wait(WeakPtr<WaitScope> scope, Future<T> effect, UniqueFunction<void()> onStop)
      : scope_(std::move(scope)), future_(std::move(effect)), onStop_(std::move(onStop)) {}
  Wait(WeakPtr<WaitScope> scope, Task<T> effect, UniqueFunction<void()> onStop)
      : scope_(std::move(scope)), task_(std::move(effect)), onStop_(std::move(onStop)) {}

  bool ready() {
    if (future_ && future_->await_ready()) {
      settledAtOnce_ = true;
      return true;
    }
    WaitScope* scope = scope_.get();
    if (scope != nullptr && !scope->stopped_) return false;
    if (onStop_) onStop_();
    return true;
  }

  void suspend(std::coroutine_handle<> waiter) {
    WaitScope& scope = *scope_.get();
    id_ = scope.enter(waiter, std::move(onStop_));
    Task<T> effect = future_ ? relay(std::move(*future_)) : std::move(*task_);
    spawn<T>(scope.executor_, std::move(effect),
             scope_.bind([id = *id_, wait = this](WaitScope& self, Outcome<T> outcome) {
               // Only a wait still registered is alive to take it.
               if (!self.isWaiting(id)) return;
               wait->outcome_.emplace(std::move(outcome));
               self.resume(id);
             }));
  }

  // Resumed without an outcome: stopped.
  T resumed() {
    id_.reset();
    if (settledAtOnce_) return future_->await_resume();
    if (!outcome_) throw Error<AsyncError>(AsyncError::cancelled);
    return std::move(*outcome_).value();
  }

  WeakPtr<WaitScope> scope_;
  std::optional<Future<T>> future_;
  std::optional<Task<T>> task_;
  UniqueFunction<void()> onStop_;
  std::optional<Outcome<T>> outcome_;
  std::optional<std::uint64_t> id_;
  bool settledAtOnce_ = false;
};

}  // namespace roridud
