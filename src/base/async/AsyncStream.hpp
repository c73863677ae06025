#pragma once

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/UniqueFunction.hpp"

namespace roridud {

// How a stream ended, as its termination callback hears it: the producer finished it (normally or with an
// error), or the consumer stopped listening (cancelled it, its awaiting task was cancelled, or it dropped it).
enum class AsyncStreamTermination { finished, cancelled };

template <class T>
class AsyncStream;
template <class T>
class AsyncStreamContinuation;

namespace detail {

template <class T>
// Threading: any thread; `mutex_` guards everything and is never held while a callback, a sink or a waiter runs.
class AsyncStreamState : public std::enable_shared_from_this<AsyncStreamState<T>> {
 public:
  struct Sink {
    UniqueFunction<void(T)> element;
    UniqueFunction<void(std::exception_ptr)> end;  // null for a normal end
  };

  bool yield(T element) {
    {
      std::lock_guard lock(mutex_);
      if (finished_ || cancelled_) return false;
      buffer_.push_back(std::move(element));
    }
    wake();
    return true;
  }

  bool finish(std::exception_ptr error) {
    UniqueFunction<void(AsyncStreamTermination)> termination;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || cancelled_) return false;
      finished_ = true;
      error_ = std::move(error);
      termination = std::move(onTermination_);
    }
    if (termination) termination(AsyncStreamTermination::finished);
    wake();
    return true;
  }

  void setOnTermination(UniqueFunction<void(AsyncStreamTermination)> callback) {
    std::optional<AsyncStreamTermination> already;
    {
      std::lock_guard lock(mutex_);
      if (finished_) {
        already = AsyncStreamTermination::finished;
      } else if (cancelled_) {
        already = AsyncStreamTermination::cancelled;
      } else {
        onTermination_ = std::move(callback);
      }
    }
    if (already && callback) callback(*already);
  }

  [[nodiscard]] bool isTerminated() const {
    std::lock_guard lock(mutex_);
    return finished_ || cancelled_;
  }

  // The consumer stops: buffered elements are dropped, the producer hears `cancelled` unless it finished first.
  void cancel() {
    UniqueFunction<void(AsyncStreamTermination)> termination;
    std::coroutine_handle<> waiter;
    Executor* executor = nullptr;
    std::deque<T> dropped;
    std::optional<Sink> sink;
    {
      std::lock_guard lock(mutex_);
      if (consumerGone_) return;
      consumerGone_ = true;
      dropped.swap(buffer_);
      if (!finished_) {
        cancelled_ = true;
        termination = std::move(onTermination_);
      }
      waiter = std::exchange(waiter_, {});
      executor = waiterExecutor_;
      sink = std::move(sink_);
      sink_.reset();
    }
    if (termination) termination(AsyncStreamTermination::cancelled);
    if (waiter) executor->post([waiter] { waiter.resume(); });
  }

  void forward(Sink sink) {
    {
      std::lock_guard lock(mutex_);
      if (consumerGone_) return;
      sink_.emplace(std::move(sink));
    }
    wake();
  }

  // Pull side: false when the awaiting task may go on at once.
  bool suspend(std::coroutine_handle<> waiter, Executor* executor) {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty() || finished_ || consumerGone_) return false;
    waiter_ = waiter;
    waiterExecutor_ = executor;
    return true;
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (consumerGone_) throw Error<AsyncError>(AsyncError::cancelled);
    if (!buffer_.empty()) {
      T element = std::move(buffer_.front());
      buffer_.pop_front();
      return element;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

 private:
  // Hands what is new to the waiting task or the sink. One deliverer at a time drains in order; the others only
  // leave their element in the buffer.
  void wake() {
    std::coroutine_handle<> waiter;
    Executor* executor = nullptr;
    {
      std::lock_guard lock(mutex_);
      // Between our element's going in and this lock the consumer may have taken it and be waiting again: a task
      // resumed with nothing to take would read the empty buffer as the stream's end.
      if (!buffer_.empty() || finished_ || consumerGone_) {
        waiter = std::exchange(waiter_, {});
        executor = waiterExecutor_;
      }
    }
    if (waiter) executor->post([waiter] { waiter.resume(); });
    drain();
  }

  void drain() {
    // A sink may drop the last handle of this very stream (its consumer moves on to another one).
    const auto keepAlive = this->shared_from_this();
    std::unique_lock lock(mutex_);
    if (delivering_ || !sink_) return;
    delivering_ = true;
    // The sink leaves the state while it runs, so that a cancellation meanwhile cannot free it under us.
    std::optional<Sink> sink = std::move(sink_);
    sink_.reset();
    std::exception_ptr error;
    bool ended = false;
    while (!consumerGone_) {
      if (!buffer_.empty()) {
        T element = std::move(buffer_.front());
        buffer_.pop_front();
        lock.unlock();
        sink->element(std::move(element));
        lock.lock();
        continue;
      }
      if (finished_) {
        ended = true;
        error = error_;
      } else {
        sink_ = std::move(sink);
        sink.reset();
      }
      break;
    }
    delivering_ = false;
    lock.unlock();
    if (ended && sink->end) sink->end(error);
    sink.reset();
  }

  mutable std::mutex mutex_;
  std::deque<T> buffer_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool consumerGone_ = false;
  bool delivering_ = false;
  std::exception_ptr error_;
  UniqueFunction<void(AsyncStreamTermination)> onTermination_;
  std::coroutine_handle<> waiter_;
  Executor* waiterExecutor_ = nullptr;
  std::optional<Sink> sink_;
};

}  // namespace detail

// The producing side of one AsyncStream: yields elements and finishes once, normally or with one error. Copies
// share the stream.
// Threading: any thread; yields from several threads keep the order in which they took the stream's lock.
template <class T>
class AsyncStreamContinuation {
 public:
  // False when the stream already ended (finished, or the consumer went away): the element is dropped.
  bool yield(T element) const { return state_->yield(std::move(element)); }
  // The first finish wins; false for every later one and after the consumer went away.
  bool finish() const { return state_->finish(nullptr); }
  bool finish(std::exception_ptr error) const { return state_->finish(std::move(error)); }
  template <class E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>)
  bool finish(E&& error) const {
    return state_->finish(std::make_exception_ptr(std::forward<E>(error)));
  }
  // Runs once, on the thread that ends the stream, outside every lock of the stream; at once when it already
  // ended.
  void onTermination(UniqueFunction<void(AsyncStreamTermination)> callback) const {
    state_->setOnTermination(std::move(callback));
  }
  [[nodiscard]] bool isTerminated() const { return state_->isTerminated(); }

 private:
  friend class AsyncStream<T>;
  explicit AsyncStreamContinuation(std::shared_ptr<detail::AsyncStreamState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AsyncStreamState<T>> state_;
};

// A single-consumer asynchronous sequence with an unbounded buffer: the producer never waits for the consumer.
// The consumer either pulls (`co_await stream.next()` inside a Task: the next element, nothing at a normal end,
// or the ending error rethrown) or has every element pushed to a sink (`forward`). Dropping the stream, or
// cancel(), is the consumer going away: buffered elements are discarded and the producer's termination callback
// hears `cancelled` unless the producer had finished first.
// Threading: the stream object has one owner at a time; see AsyncStreamContinuation for the producer.
template <class T>
class AsyncStream {
 public:
  using Continuation = AsyncStreamContinuation<T>;

  [[nodiscard]] static std::pair<AsyncStream, Continuation> make() {
    auto state = std::make_shared<detail::AsyncStreamState<T>>();
    return {AsyncStream(state), Continuation(state)};
  }

  // A stream that has already ended with `error`.
  template <class E>
  [[nodiscard]] static AsyncStream failed(E&& error) {
    auto [stream, continuation] = make();
    continuation.finish(std::forward<E>(error));
    return std::move(stream);
  }

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { cancel(); }

  void cancel() {
    if (state_) state_->cancel();
  }

  // Every element, then the end (null error for a normal end), pushed to the sink on the producer's threads, one
  // call at a time and in order, never under the stream's lock. The stream object stays the consumer: dropping or
  // cancelling it stops the deliveries.
  void forward(UniqueFunction<void(T)> element, UniqueFunction<void(std::exception_ptr)> end) {
    state_->forward({std::move(element), std::move(end)});
  }

  class Next {
   public:
    using ExecutorAware = void;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> waiter) {
      // A cancelled task stops listening: the stream ends as if dropped. Registered first, because once the
      // waiter is stored another thread may resume and destroy this awaiter.
      registration_ = token_.onCancel([state = state_] { state->cancel(); });
      return state_->suspend(waiter, waiter.promise().executor());
    }
    std::optional<T> await_resume() {
      registration_.reset();
      if (token_.isCancelled()) state_->cancel();
      return state_->take();
    }

   private:
    friend class AsyncStream;
    Next(std::shared_ptr<detail::AsyncStreamState<T>> state, CancellationToken token)
        : state_(std::move(state)), token_(std::move(token)) {}
    std::shared_ptr<detail::AsyncStreamState<T>> state_;
    CancellationToken token_;
    CancellationRegistration registration_;
  };

  // The next element; nothing after a normal end; the ending error rethrown; Error<AsyncError>(cancelled) once
  // the consumer went away (through `cancellation` too).
  [[nodiscard]] Next next(CancellationToken cancellation = {}) { return Next(state_, std::move(cancellation)); }

 private:
  explicit AsyncStream(std::shared_ptr<detail::AsyncStreamState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AsyncStreamState<T>> state_;
};

// A stream of `transform(element)` for every element of `source`, ending as `source` ends; when the consumer of
// the result goes away, `source` is cancelled. Elements are mapped on the producer's threads as they arrive.
template <class U, class T, class F>
[[nodiscard]] AsyncStream<U> mapAsyncStream(AsyncStream<T> source, F transform) {
  auto [out, continuation] = AsyncStream<U>::make();
  auto held = std::make_shared<AsyncStream<T>>(std::move(source));
  held->forward([continuation, transform = std::move(transform)](T element) mutable {
                  continuation.yield(transform(std::move(element)));
                },
                [continuation](std::exception_ptr error) {
                  if (error) {
                    continuation.finish(std::move(error));
                  } else {
                    continuation.finish();
                  }
                });
  continuation.onTermination([held](AsyncStreamTermination termination) {
    if (termination == AsyncStreamTermination::cancelled) held->cancel();
  });
  return std::move(out);
}

}  // namespace roridud
