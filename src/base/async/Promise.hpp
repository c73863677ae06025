#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Outcome.hpp"

namespace roridud {

template <class T>
class Future;

namespace detail {

template <class T>
// Threading: any thread; `mutex_` guards everything and is never held while the waiter is resumed.
class PromiseState {
 public:
  // First settlement wins; a waiting task is resumed by a job posted to its own executor, never inline.
  bool settle(Outcome<T> outcome) {
    std::coroutine_handle<> waiter;
    Executor* executor = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return false;
      outcome_.emplace(std::move(outcome));
      waiter = std::exchange(waiter_, {});
      executor = waiterExecutor_;
    }
    if (waiter) executor->post([waiter] { waiter.resume(); });
    return true;
  }

  bool isSettled() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }

  // False when the outcome is already there, so that the awaiting task goes on without suspending.
  bool suspend(std::coroutine_handle<> waiter, Executor* executor) {
    std::lock_guard lock(mutex_);
    if (outcome_) return false;
    waiter_ = waiter;
    waiterExecutor_ = executor;
    return true;
  }

  Outcome<T> take() {
    std::lock_guard lock(mutex_);
    if (consumed_) throw Error<AsyncError>(AsyncError::futureAlreadyUsed);
    consumed_ = true;
    return std::move(*outcome_);
  }

  void markFutureTaken() {
    std::lock_guard lock(mutex_);
    if (futureTaken_) throw Error<AsyncError>(AsyncError::futureAlreadyUsed);
    futureTaken_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Outcome<T>> outcome_;
  std::coroutine_handle<> waiter_;
  Executor* waiterExecutor_ = nullptr;
  bool futureTaken_ = false;
  bool consumed_ = false;
};

// Shared by every copy of one Promise; when the last copy goes unsettled, the awaiting side learns it instead of
// waiting forever.
template <class T>
struct PromiseOwner {
  explicit PromiseOwner(std::shared_ptr<PromiseState<T>> s) : state(std::move(s)) {}
  PromiseOwner(const PromiseOwner&) = delete;
  PromiseOwner& operator=(const PromiseOwner&) = delete;
  ~PromiseOwner() {
    (void)state->settle(Outcome<T>::failure(std::make_exception_ptr(Error<AsyncError>(AsyncError::promiseAbandoned))));
  }
  std::shared_ptr<PromiseState<T>> state;
};

}  // namespace detail

// A one-shot promise that bridges callback code into tasks: the callback side resolves or rejects it (from any
// thread), a task awaits its future and resumes on the task's own executor.
//
// Settled exactly once: a second resolve or reject throws Error<AsyncError>(promiseAlreadySettled); trySettle()
// is for sides that race (a timeout against a reply) and reports whether it won. Copies share one promise; when
// the last copy is destroyed unsettled, the future fails with Error<AsyncError>(promiseAbandoned).
template <class T>
// Threading: copies may be held, settled and dropped on any thread; the shared state locks itself.
class Promise {
 public:
  Promise() : owner_(std::make_shared<detail::PromiseOwner<T>>(std::make_shared<detail::PromiseState<T>>())) {}

  template <class U>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U &&>)
  void resolve(U&& value) {
    settleOrThrow(Outcome<T>::success(std::forward<U>(value)));
  }
  void resolve()
    requires std::is_void_v<T>
  {
    settleOrThrow(Outcome<T>::success());
  }
  void reject(std::exception_ptr error) { settleOrThrow(Outcome<T>::failure(std::move(error))); }
  template <class E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>)
  void reject(E&& error) {
    reject(std::make_exception_ptr(std::forward<E>(error)));
  }

  [[nodiscard]] bool trySettle(Outcome<T> outcome) { return owner_->state->settle(std::move(outcome)); }
  [[nodiscard]] bool isSettled() const { return owner_->state->isSettled(); }

  // The awaitable side; may be taken once (Error<AsyncError>(futureAlreadyUsed) otherwise).
  [[nodiscard]] Future<T> future() {
    owner_->state->markFutureTaken();
    return Future<T>(owner_->state);
  }

 private:
  void settleOrThrow(Outcome<T> outcome) {
    if (!owner_->state->settle(std::move(outcome))) throw Error<AsyncError>(AsyncError::promiseAlreadySettled);
  }

  std::shared_ptr<detail::PromiseOwner<T>> owner_;
};

// Awaited once, inside a Task: `T value = co_await promise.future();`. The awaiting task resumes on its own
// executor; a rejection is rethrown there.
template <class T>
// Threading: awaited once, by one task, which resumes on its own executor.
class Future {
 public:
  using ExecutorAware = void;

  bool await_ready() const { return state_->isSettled(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> waiter) {
    return state_->suspend(waiter, waiter.promise().executor());
  }
  decltype(auto) await_resume() { return state_->take().value(); }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::PromiseState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PromiseState<T>> state_;
};

}  // namespace roridud
