#pragma once

#include <cstdint>
#include <memory>

#include "base/async/UniqueFunction.hpp"

namespace roridud {

namespace detail {
class CancellationState;
}

class CancellationToken;

// Deregisters a cancellation handler when destroyed (or on reset()). Threading: owned by one thread at a time;
// reset() may race with cancel() on another thread. If the handler is running on another thread
// at that moment, waits until it has returned, so that what the handler captured may be freed right after; from
// inside the handler itself it does not wait.
class [[nodiscard]] CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { reset(); }

  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

// The observing side of cooperative cancellation. A default-constructed token is never cancelled.
// Threading: tokens are cheap to copy and safe to use from any thread.
class CancellationToken {
 public:
  CancellationToken() = default;

  [[nodiscard]] bool isCancelled() const;
  // Throws Error<AsyncError>(cancelled) when cancelled.
  void throwIfCancelled() const;

  // Registers `handler` to run exactly once when the source is cancelled: on the cancelling thread, inside
  // cancel(); or right here, before returning, when the token is already cancelled.
  //
  // A handler is noexcept in spirit and short: it runs on whatever thread cancels, possibly inside another
  // object's lock or on an executor's thread, so it must not block, wait, sync() to a queue or take a lock that
  // the canceller may hold. It should only flip a flag, settle a promise or post a job. A handler that throws
  // anyway does not stop the others: cancel() runs them all, releases every deregistration waiting on the
  // thrower, then rethrows the first exception to its caller.
  CancellationRegistration onCancel(UniqueFunction<void()> handler) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancellationState> state_;
};

// The cancelling side. Copies share one state. Threading: any thread. cancel() is idempotent: the first call runs every registered
// handler once, in registration order, on the calling thread; later calls do nothing.
class CancellationSource {
 public:
  CancellationSource();

  void cancel();
  [[nodiscard]] bool isCancelled() const;
  [[nodiscard]] CancellationToken token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace roridud
