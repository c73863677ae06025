#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/Executor.hpp"
#include "base/async/Outcome.hpp"
#include "base/async/Promise.hpp"
#include "base/async/UniqueFunction.hpp"

namespace roridud {

// A lazy C++20 coroutine bound to an executor.
//
// Nothing runs until the task is awaited or spawned. A task runs on its executor: the one given with on(), or
// else the executor of the task that awaits it (or the one given to spawn). Every co_await inside a task resumes
// on the task's executor, so state owned by that executor's queue may be touched after any await, as in an actor;
// other tasks of the same executor may have run in between. Awaiting a task bound to another executor hops there
// to run it and hops back with its result. An exception thrown by the task is rethrown to the awaiter.
//
// Inside a task, only the kit's awaitables may be co_awaited (Task, Future, sleepFor, withDeadline, whenAll):
// they are the ones that know how to come back to the task's executor; anything else fails to compile.
//
// Lifetime rules:
//  - Coroutine parameters are copied into the frame, but a reference parameter copies only the reference. Pass
//    values (std::string, not const std::string&; a shared_ptr, not a reference to the owner) to any coroutine
//    that may outlive the caller's full expression, which every spawned task does.
//  - Long-lived services (Executor&, Clock&) are passed by reference and must outlive every task using them.
//  - A lambda coroutine's captures live in the lambda object, not in the frame: a capturing lambda must outlive
//    its task; prefer a plain function taking parameters by value.
//  - Destroying an executor with jobs that would resume a task leaks that task's frame (see Executor).
template <class T = void>
class Task;

namespace detail {

// Lets the kit's awaitables through a task's await_transform.
template <class A>
concept ExecutorAware = requires { typename std::remove_cvref_t<A>::ExecutorAware; };

inline void resumeOn(Executor& executor, std::coroutine_handle<> handle) {
  executor.post([handle] { handle.resume(); });
}

// The parts shared by every coroutine type of the kit: the executor it runs on, and the await gate.
class AwaitingPromise {
 public:
  [[nodiscard]] Executor* executor() const { return executor_; }
  void bind(Executor& executor) { executor_ = &executor; }

  template <ExecutorAware A>
  A&& await_transform(A&& awaitable) noexcept {
    return std::forward<A>(awaitable);
  }

 protected:
  Executor* executor_ = nullptr;
};

class TaskPromiseBase : public AwaitingPromise {
 public:
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      TaskPromiseBase& promise = self.promise();
      if (promise.continuationExecutor_ == promise.executor_) return promise.continuation_;
      resumeOn(*promise.continuationExecutor_, promise.continuation_);
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }

  // Records who waits and starts the task: inline when it shares the awaiter's executor, else by posting.
  std::coroutine_handle<> start(std::coroutine_handle<> self, std::coroutine_handle<> awaiter, Executor* awaiterExecutor) {
    continuation_ = awaiter;
    continuationExecutor_ = awaiterExecutor;
    if (executor_ == nullptr) executor_ = awaiterExecutor;
    if (executor_ == awaiterExecutor) return self;
    resumeOn(*executor_, self);
    return std::noop_coroutine();
  }

 private:
  std::coroutine_handle<> continuation_;
  Executor* continuationExecutor_ = nullptr;
};

template <class T>
class TaskPromise : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  void return_value(T value) { outcome.emplace(Outcome<T>::success(std::move(value))); }
  void unhandled_exception() noexcept { outcome.emplace(Outcome<T>::failure(std::current_exception())); }
  std::optional<Outcome<T>> outcome;
};

template <>
class TaskPromise<void> : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() { outcome.emplace(Outcome<void>::success()); }
  void unhandled_exception() noexcept { outcome.emplace(Outcome<void>::failure(std::current_exception())); }
  std::optional<Outcome<void>> outcome;
};

// `Executor& executor = co_await detail::currentExecutor();` inside a task: the executor it runs on.
struct CurrentExecutor {
  using ExecutorAware = void;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> self) noexcept {
    executor = self.promise().executor();
    return false;
  }
  Executor& await_resume() const noexcept { return *executor; }
  Executor* executor = nullptr;
};
inline CurrentExecutor currentExecutor() { return {}; }

}  // namespace detail

template <class T>
// Threading: one owner at a time; the coroutine runs on its executor, as above.
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using ExecutorAware = void;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // Binds the task to `executor` (before it starts): it runs there whoever awaits it.
  Task on(Executor& executor) && {
    assert(handle_);
    handle_.promise().bind(executor);
    return std::move(*this);
  }

  class Awaiter {
   public:
    explicit Awaiter(Handle handle) : handle_(handle) {}
    Awaiter(Awaiter&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) {
      return handle_.promise().start(handle_, awaiter, awaiter.promise().executor());
    }
    decltype(auto) await_resume() { return std::move(*handle_.promise().outcome).value(); }

   private:
    Handle handle_;
  };

  // Awaiting consumes the task: `co_await std::move(task)` or `co_await makeTask()`.
  Awaiter operator co_await() && noexcept {
    assert(handle_);
    return Awaiter(std::exchange(handle_, {}));
  }

 private:
  friend promise_type;
  explicit Task(Handle handle) : handle_(handle) {}
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// A self-owning coroutine that drives a spawned task to its end and frees itself.
struct Detached {
  struct promise_type : AwaitingPromise {
    template <class... Args>
    explicit promise_type(Executor& executor, Args&...) {
      bind(executor);
    }
    Detached get_return_object() noexcept { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }  // only the completion itself can throw
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
Detached drive(Executor& /*executor: read by promise_type*/, Task<T> task, UniqueFunction<void(Outcome<T>)> done) {
  std::optional<Outcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace(Outcome<T>::success());
    } else {
      outcome.emplace(Outcome<T>::success(co_await std::move(task)));
    }
  } catch (...) {
    outcome.emplace(Outcome<T>::failure(std::current_exception()));
  }
  done(std::move(*outcome));
}

}  // namespace detail

// Starts `task` on `executor` (at the executor's next turn, never inline) without waiting for it; `onDone` runs on
// `executor` with the task's outcome. A completion must not throw.
template <class T>
void spawn(Executor& executor, Task<T> task, std::type_identity_t<UniqueFunction<void(Outcome<T>)>> onDone) {
  detail::Detached driver = detail::drive<T>(executor, std::move(task), std::move(onDone));
  detail::resumeOn(executor, driver.handle);
}

// As above, settling `promise` with the outcome (so that callback code, or another task, can wait for it).
template <class T>
void spawn(Executor& executor, Task<T> task, Promise<T> promise) {
  spawn<T>(executor, std::move(task), [promise](Outcome<T> outcome) mutable {
    (void)promise.trySettle(std::move(outcome));
  });
}

// Fire and forget. An exception escaping such a task is a programming error and ends the process; work that can
// fail takes a completion.
inline void spawn(Executor& executor, Task<void> task) {
  spawn<void>(executor, std::move(task), [](Outcome<void> outcome) {
    if (outcome.hasError()) std::terminate();
  });
}

}  // namespace roridud
