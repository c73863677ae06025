#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/UniqueFunction.hpp"

namespace roridud {

// How one bounded step of a voice turn ended: the operation's value (which carries any failure of its own), the
// deadline or a missed milestone first, or the caller's cancellation.
template <class T>
class VoiceTurnBoundedOperationOutcome {
 public:
  enum class Kind : std::uint8_t { value, deadlineExceeded, cancelled };

  [[nodiscard]] static VoiceTurnBoundedOperationOutcome value(T result) {
    return VoiceTurnBoundedOperationOutcome(Kind::value, std::move(result));
  }
  [[nodiscard]] static VoiceTurnBoundedOperationOutcome deadlineExceeded() {
    return VoiceTurnBoundedOperationOutcome(Kind::deadlineExceeded, std::nullopt);
  }
  [[nodiscard]] static VoiceTurnBoundedOperationOutcome cancelled() {
    return VoiceTurnBoundedOperationOutcome(Kind::cancelled, std::nullopt);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The operation's result; present exactly for `value`.
  [[nodiscard]] const std::optional<T>& result() const noexcept { return result_; }
  [[nodiscard]] std::optional<T>& result() noexcept { return result_; }

  friend bool operator==(const VoiceTurnBoundedOperationOutcome&, const VoiceTurnBoundedOperationOutcome&) = default;

 private:
  VoiceTurnBoundedOperationOutcome(Kind kind, std::optional<T> result) : kind_(kind), result_(std::move(result)) {}
  Kind kind_;
  std::optional<T> result_;
};

// The meeting point of a waiting caller, its cancellation handler, the operation and the timers: the first
// outcome wins, every task that did not produce it is cancelled, and the caller is released exactly once.
// The operation "task" is the cancellation source its task runs under; the timers are clock timers.
// Threading: any thread; `lock_` guards every field and is never held while a task or timer is cancelled or
// the caller is released.
template <class T>
class VoiceTurnBoundedOperationState {
 public:
  using BoundedOutcome = VoiceTurnBoundedOperationOutcome<T>;

  // Where the caller waits. Released at once with a parked outcome (or `cancelled` if none was parked) when the
  // state is already resolved.
  void installContinuation(Promise<BoundedOutcome> continuation) {
    std::optional<BoundedOutcome> parked;
    {
      std::unique_lock lock(lock_);
      if (!resolved_) {
        continuation_ = std::move(continuation);
        return;
      }
      parked = std::exchange(pendingOutcome_, std::nullopt);
    }
    (void)continuation.trySettle(Outcome<BoundedOutcome>::success(parked ? std::move(*parked)
                                                                         : BoundedOutcome::cancelled()));
  }

  // Holds the running tasks; cancels them at once when the outcome is already known.
  void installTasks(std::optional<CancellationSource> operation, std::optional<TimerHandle> timer,
                    std::optional<TimerHandle> milestoneTimer) {
    {
      std::unique_lock lock(lock_);
      if (!resolved_) {
        operationTask_ = std::move(operation);
        timerTask_ = std::move(timer);
        milestoneTimerTask_ = std::move(milestoneTimer);
        return;
      }
    }
    cancelTasks(std::move(operation), std::move(timer), std::move(milestoneTimer));
  }

  // The first call decides; later ones are dropped.
  void resolve(BoundedOutcome outcome) {
    std::optional<Promise<BoundedOutcome>> continuation;
    std::optional<CancellationSource> operation;
    std::optional<TimerHandle> timer;
    std::optional<TimerHandle> milestoneTimer;
    {
      std::unique_lock lock(lock_);
      if (resolved_) return;
      resolved_ = true;
      continuation = std::exchange(continuation_, std::nullopt);
      operation = std::exchange(operationTask_, std::nullopt);
      timer = std::exchange(timerTask_, std::nullopt);
      milestoneTimer = std::exchange(milestoneTimerTask_, std::nullopt);
      if (!continuation) pendingOutcome_.emplace(outcome);
    }
    cancelTasks(std::move(operation), std::move(timer), std::move(milestoneTimer));
    if (continuation) (void)continuation->trySettle(Outcome<BoundedOutcome>::success(std::move(outcome)));
  }

  [[nodiscard]] bool isResolved() const {
    std::unique_lock lock(lock_);
    return resolved_;
  }

 private:
  static void cancelTasks(std::optional<CancellationSource> operation, std::optional<TimerHandle> timer,
                          std::optional<TimerHandle> milestoneTimer) {
    if (operation) operation->cancel();
    if (timer) timer->cancel();
    if (milestoneTimer) milestoneTimer->cancel();
  }

  mutable std::mutex lock_;
  std::optional<Promise<BoundedOutcome>> continuation_;
  std::optional<BoundedOutcome> pendingOutcome_;
  std::optional<CancellationSource> operationTask_;
  std::optional<TimerHandle> timerTask_;
  std::optional<TimerHandle> milestoneTimerTask_;
  bool resolved_ = false;
};

// Where a bounded step's operation and timers run: the turn's clock (whose uptime timers stand for the
// platform's sleeps) and an executor shared by the turn's work.
struct VoiceTurnBoundedOperationEnvironment {
  Clock& clock;
  Executor& executor;
};

namespace detail {

// Reports an operation that failed although it should carry its failure in its result; the step then ends at
// its deadline.
void reportBoundedOperationFailure() noexcept;

template <class T>
Task<void> runBoundedOperationBody(std::shared_ptr<VoiceTurnBoundedOperationState<T>> state, CancellationToken token,
                                   UniqueFunction<Task<T>(CancellationToken)> operation) {
  if (token.isCancelled()) {
    state->resolve(VoiceTurnBoundedOperationOutcome<T>::cancelled());
    co_return;
  }
  T result = co_await operation(token);
  state->resolve(VoiceTurnBoundedOperationOutcome<T>::value(std::move(result)));
}

}  // namespace detail

// Races `operation` against a deadline and, when both a milestone and its predicate are given, against the
// predicate read once at the milestone (false there counts as the deadline). The caller is released at the first
// outcome; the losing work is cancelled through its token and never awaited, and what it returns later is
// dropped. `caller` stands for the calling task's cancellation. The operation runs in a task of its own on the
// environment's executor; `milestoneSatisfied` is called on that executor, at most once.
template <class T>
Task<VoiceTurnBoundedOperationOutcome<T>> runVoiceTurnBoundedOperation(
    VoiceTurnBoundedOperationEnvironment environment, CancellationToken caller, int deadlineMilliseconds,
    std::optional<int> milestoneDeadlineMilliseconds, std::function<bool()> milestoneSatisfied,
    UniqueFunction<Task<T>(CancellationToken)> operation) {
  using BoundedOutcome = VoiceTurnBoundedOperationOutcome<T>;
  if (caller.isCancelled()) co_return BoundedOutcome::cancelled();

  auto state = std::make_shared<VoiceTurnBoundedOperationState<T>>();
  CancellationRegistration onCallerCancelled =
      caller.onCancel([state] { state->resolve(BoundedOutcome::cancelled()); });

  Promise<BoundedOutcome> continuation;
  Future<BoundedOutcome> released = continuation.future();
  state->installContinuation(std::move(continuation));

  CancellationSource operationTask;
  spawn<void>(environment.executor,
              detail::runBoundedOperationBody<T>(state, operationTask.token(), std::move(operation)),
              [token = operationTask.token()](Outcome<void> outcome) {
                if (outcome.hasError() && !token.isCancelled()) detail::reportBoundedOperationFailure();
              });
  TimerHandle timer = environment.clock.scheduleAfter(std::chrono::milliseconds(deadlineMilliseconds),
                                                      environment.executor,
                                                      [state] { state->resolve(BoundedOutcome::deadlineExceeded()); });
  std::optional<TimerHandle> milestoneTimer;
  if (milestoneDeadlineMilliseconds && milestoneSatisfied) {
    const int milestone = std::min(*milestoneDeadlineMilliseconds, deadlineMilliseconds);
    milestoneTimer = environment.clock.scheduleAfter(
        std::chrono::milliseconds(milestone), environment.executor,
        [state, predicate = std::move(milestoneSatisfied)] {
          if (!predicate()) state->resolve(BoundedOutcome::deadlineExceeded());
        });
  }
  state->installTasks(std::move(operationTask), std::move(timer), std::move(milestoneTimer));

  BoundedOutcome outcome = co_await std::move(released);
  onCallerCancelled.reset();
  co_return outcome;
}

}  // namespace roridud
